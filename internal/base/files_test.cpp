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

TEST_F(Files, ReplaceFileReplacesTheTargetOfASymlink) {
  fs::create_directory(path("elsewhere"));
  const std::string target = path("elsewhere/cert.pem");
  std::ofstream(target, std::ios::binary) << "old";
  ::chmod(target.c_str(), 0640);
  fs::create_symlink(target, path("cert.pem"));
  ASSERT_TRUE(ReplaceFile(path("cert.pem"), "new").has_value());
  EXPECT_TRUE(fs::is_symlink(path("cert.pem")));
  EXPECT_EQ(ReadFile(target).value(), "new");
  EXPECT_EQ(modeOf(target), 0640u);
  EXPECT_EQ(names(), (std::set<std::string>{"cert.pem", "elsewhere"}));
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
