#include "base/files.hpp"

#include "support/files.hpp"
#include "support/temp_dir.hpp"

#include <boost/system/errc.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace base {
namespace {

namespace fs = std::filesystem;
namespace errc = boost::system::errc;

unsigned modeOf(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Each test gets a fresh directory, removed afterwards.
class Files : public testing::Test {
 protected:
  // The names in the directory, hidden ones included: no temporary file may stay behind.
  [[nodiscard]] std::set<std::string> names() const { return ::testsupport::filesIn(dir_.path()); }

  [[nodiscard]] std::string path(const std::string& name) const { return dir_.file(name); }

  ::testsupport::TempDir dir_;
};

TEST_F(Files, ReadFileGivesEveryByte) {
  std::string bytes(40000, 'x');
  bytes[0] = '\0';
  bytes[20000] = '\n';
  std::ofstream(path("data"), std::ios::binary) << bytes;
  std::ofstream(path("empty"), std::ios::binary).flush();
  const auto read = ReadFile(path("data"));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, bytes);
  EXPECT_EQ(ReadFile(path("empty")).value(), "");
}

TEST_F(Files, ReadFileNamesTheStepAndThePathAndKeepsTheCause) {
  struct Case {
    std::string path;
    std::string message;
    errc::errc_t cause;
  };
  fs::create_directory(path("sub"));
  for (const Case& c : {Case{path("missing"), "open " + path("missing") + ": No such file or directory",
                             errc::no_such_file_or_directory},
                        Case{path("sub"), "read " + path("sub") + ": Is a directory", errc::is_a_directory}}) {
    const auto read = ReadFile(c.path);
    ASSERT_FALSE(read.has_value()) << c.path;
    EXPECT_EQ(read.error().message(), c.message);
    EXPECT_EQ(read.error().cause(), c.cause) << c.path;
  }
}

TEST_F(Files, ReplaceFileMakesANewFileOwnerOnly) {
  ASSERT_TRUE(ReplaceFile(path("key.pem"), "secret\n").has_value());
  EXPECT_EQ(ReadFile(path("key.pem")).value(), "secret\n");
  EXPECT_EQ(modeOf(path("key.pem")), 0600u);
  EXPECT_EQ(names(), std::set<std::string>{"key.pem"});
}

TEST_F(Files, ReplaceFileKeepsTheModeOfAnExistingFile) {
  std::ofstream(path("ca.pem"), std::ios::binary) << "a much longer old content than the new one";
  ::chmod(path("ca.pem").c_str(), 0644);
  ASSERT_TRUE(ReplaceFile(path("ca.pem"), "new").has_value());
  EXPECT_EQ(ReadFile(path("ca.pem")).value(), "new");
  EXPECT_EQ(modeOf(path("ca.pem")), 0644u);
  EXPECT_EQ(names(), std::set<std::string>{"ca.pem"});
}

// A link at the path could point anywhere the writer may write: it is refused, and neither the
// link nor what it points at changes.
TEST_F(Files, ReplaceFileRefusesASymlinkAndLeavesItsTargetAlone) {
  fs::create_directory(path("elsewhere"));
  const std::string target = path("elsewhere/cert.pem");
  std::ofstream(target, std::ios::binary) << "old";
  ::chmod(target.c_str(), 0640);
  fs::create_symlink(target, path("cert.pem"));
  fs::create_symlink(path("elsewhere/none.pem"), path("dangling.pem"));
  for (const std::string& link : {path("cert.pem"), path("dangling.pem")}) {
    const Status written = ReplaceFile(link, "new", 0600);
    ASSERT_FALSE(written.has_value()) << link;
    EXPECT_EQ(written.error().message(), "open " + link + ": it is a symbolic link");
    EXPECT_EQ(written.error().cause(), errc::too_many_symbolic_link_levels);
    EXPECT_TRUE(fs::is_symlink(link));
  }
  EXPECT_EQ(ReadFile(target).value(), "old");
  EXPECT_EQ(modeOf(target), 0640u);
  EXPECT_FALSE(fs::exists(path("elsewhere/none.pem")));
  EXPECT_EQ(names(), (std::set<std::string>{"cert.pem", "dangling.pem", "elsewhere"}));
}

TEST_F(Files, ReplaceFileWithAModeSetsItWhateverTheOldFileHad) {
  std::ofstream(path("key.pem"), std::ios::binary) << "old";
  ::chmod(path("key.pem").c_str(), 0644);
  ASSERT_TRUE(ReplaceFile(path("key.pem"), "new", 0600).has_value());
  EXPECT_EQ(ReadFile(path("key.pem")).value(), "new");
  EXPECT_EQ(modeOf(path("key.pem")), 0600u);
}

TEST_F(Files, ReplaceFileFailsWithoutLeavingATemporaryFile) {
  fs::create_directory(path("ca.pem"));
  struct Case {
    std::string path;
    std::string message;
  };
  for (const Case& c : {Case{path("ca.pem"), "open " + path("ca.pem") + ": Is a directory"},
                        Case{path("missing/ca.pem"), "open " + path("missing/ca.pem") + ": No such file or directory"}}) {
    const Status written = ReplaceFile(c.path, "bytes");
    ASSERT_FALSE(written.has_value()) << c.path;
    EXPECT_EQ(written.error().message(), c.message);
  }
  EXPECT_EQ(names(), std::set<std::string>{"ca.pem"});
  EXPECT_TRUE(fs::is_empty(path("ca.pem")));
}

TEST_F(Files, readOwnFileReadsARegularFileOfTheUserUpToTheLimit) {
  std::ofstream(path("ca.pem"), std::ios::binary) << std::string(100, 'c');
  const auto read = readOwnFile(path("ca.pem"), 100);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, std::string(100, 'c'));
}

// Each kind of path that is not a plain file of the user's own is refused with its reason,
// and a FIFO is refused at once instead of waiting for a writer.
TEST_F(Files, readOwnFileRefusesWhatIsNoPlainFileOfTheUser) {
  std::ofstream(path("target.pem"), std::ios::binary) << "secret";
  fs::create_symlink(path("target.pem"), path("link.pem"));
  ASSERT_EQ(::mkfifo(path("fifo.pem").c_str(), 0600), 0);
  fs::create_directory(path("dir.pem"));
  std::ofstream(path("large.pem"), std::ios::binary) << std::string(101, 'x');
  struct Case {
    std::string path;
    std::string message;
    errc::errc_t cause;
  };
  const Case cases[] = {
      {path("link.pem"), path("link.pem") + " is a symbolic link", errc::too_many_symbolic_link_levels},
      {path("fifo.pem"), path("fifo.pem") + " is not a regular file", errc::invalid_argument},
      {path("dir.pem"), path("dir.pem") + " is a directory", errc::is_a_directory},
      {path("large.pem"), path("large.pem") + " is larger than 100 bytes", errc::file_too_large},
      {path("missing.pem"), "open " + path("missing.pem") + ": No such file or directory",
       errc::no_such_file_or_directory},
  };
  for (const Case& c : cases) {
    const auto read = readOwnFile(c.path, 100);
    ASSERT_FALSE(read.has_value()) << c.path;
    EXPECT_EQ(read.error().message(), c.message);
    EXPECT_EQ(read.error().cause(), c.cause) << c.path;
  }
}

TEST_F(Files, readOwnFileRefusesAFileOfAnotherUser) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "giving a file to another user needs root";
  }
  std::ofstream(path("ca.pem"), std::ios::binary) << "planted";
  ASSERT_EQ(::chown(path("ca.pem").c_str(), 65534, 65534), 0);
  const auto read = readOwnFile(path("ca.pem"), 100);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), path("ca.pem") + " is owned by another user (uid 65534)");
  EXPECT_EQ(read.error().cause(), errc::operation_not_permitted);
}

TEST_F(Files, MakeDirectoriesGivesNewDirectoriesTheModeAndLeavesOldOnes) {
  fs::create_directory(path("old"));
  ::chmod(path("old").c_str(), 0755);
  ASSERT_TRUE(MakeDirectories(path("old/a/b/certs"), 0700).has_value());
  for (const char* made : {"old/a", "old/a/b", "old/a/b/certs"}) {
    EXPECT_TRUE(fs::is_directory(path(made))) << made;
    EXPECT_EQ(modeOf(path(made)), 0700u) << made;
  }
  EXPECT_EQ(modeOf(path("old")), 0755u);
  ASSERT_TRUE(MakeDirectories(path("old/a/b/certs"), 0755).has_value());
  EXPECT_EQ(modeOf(path("old/a/b/certs")), 0700u);
}

TEST_F(Files, MakeDirectoriesNamesThePathInTheWay) {
  std::ofstream(path("file"), std::ios::binary) << "x";
  for (const std::string& wanted : {path("file"), path("file/certs"), path("file/a/certs")}) {
    const Status made = MakeDirectories(wanted, 0700);
    ASSERT_FALSE(made.has_value()) << wanted;
    EXPECT_EQ(made.error().message(), "mkdir " + path("file") + ": Not a directory") << wanted;
    EXPECT_EQ(made.error().cause(), errc::not_a_directory) << wanted;
  }
}

}  // namespace
}  // namespace base
