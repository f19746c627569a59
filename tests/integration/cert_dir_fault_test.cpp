// Faults of the real agent's certificate directory: a full or read-only file system, a damaged
// CA, and a directory that someone else could change (another owner, write bits for others,
// planted links). At start-up the agent serves what is there or ends with its fatal line. The
// file-system and ownership cases need root and skip themselves without it.

#include "harness.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace agenttest {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A home directory with a small tmpfs mounted in it, in a mount namespace of the test's own
// where the system allows it (so nothing outside sees it, and it goes with the test even if
// the test dies); unmounted when the object goes. Needs root.
class SmallFileSystem {
 public:
  SmallFileSystem() : dir_(home_.path() + "/small") {
    fs::create_directory(dir_);
    if (::geteuid() != 0) {
      reason_ = "mounting a tmpfs needs root";
      return;
    }
    if (::unshare(CLONE_NEWNS) == 0) {
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    }
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755") != 0) {
      reason_ = std::string("mount tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallFileSystem() {
    if (mounted_) {
      ::umount2(dir_.c_str(), MNT_DETACH);
    }
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  [[nodiscard]] bool mounted() const { return mounted_; }
  [[nodiscard]] const std::string& reason() const { return reason_; }
  [[nodiscard]] const TempDir& home() const { return home_; }
  /// Where the tmpfs is mounted.
  [[nodiscard]] const std::string& path() const { return dir_; }

  /// Takes every free block with a file of its own.
  void fill() const {
    std::ofstream filler(dir_ + "/filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
    }
  }

  [[nodiscard]] bool makeReadOnly() const {
    return ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
  }

 private:
  TempDir home_;
  std::string dir_;
  bool mounted_ = false;
  std::string reason_;
};

struct StartUp {
  int status;
  std::vector<std::string> log;
  std::string err;
};

StartUp startToEnd(const std::string& certDir, const TempDir& home, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args{"-port", std::to_string(freePort()), "-tls-dir", certDir};
  args.insert(args.end(), extra.begin(), extra.end());
  AgentProcess agent(args, {{"HOME", home.path()}});
  const auto status = agent.waitExit();
  return {status.value_or(-1), agent.logMessages(), agent.stderrText()};
}

// Makes all four files in the directory with a first start that ends at once.
void prepareCertificates(const std::string& certDir, const TempDir& home) {
  AgentProcess agent({"-no-tls", "-install-cert", "-tls-dir", certDir}, {{"HOME", home.path()}});
  agent.waitExit();
  ASSERT_EQ(filesIn(certDir), (std::set<std::string>{"ca-key.pem", "ca.pem", "cert.pem", "key.pem"}))
      << agent.stderrText();
}

TEST(CertificateDirectoryFaults, AFullFileSystemStopsTheStartWithTheWriteError) {
  struct Case {
    const char* name;
    std::vector<std::string> removeFirst;  // files removed from a complete directory; none made when empty
    std::string failingFile;
    std::set<std::string> left;
    std::vector<std::string> notices;  // the log lines between the start line and the fatal one
  };
  const Case cases[] = {
      {"new directory: the CA certificate is written first", {}, "ca.pem", {}, {}},
      {"server files missing: the CA is loaded, the certificate cannot be written", {"cert.pem", "key.pem"}, "cert.pem",
       {"ca-key.pem", "ca.pem"}, {"[brelin-print] cert.pem is missing; issued anew"}},
  };
  for (const Case& c : cases) {
    SmallFileSystem small;
    if (!small.mounted()) {
      GTEST_SKIP() << small.reason();
    }
    const std::string certDir = small.path() + "/certs";
    std::map<std::string, std::string> before;
    if (!c.removeFirst.empty()) {
      prepareCertificates(certDir, small.home());
      for (const std::string& name : c.removeFirst) {
        fs::remove(certDir + "/" + name);
      }
      for (const std::string& name : c.left) {
        before[name] = readFile(certDir + "/" + name);
      }
    }
    small.fill();

    const StartUp run = startToEnd(certDir, small.home());
    EXPECT_EQ(run.status, 1) << c.name << ": " << run.err;
    ASSERT_EQ(run.log.size(), 2U + c.notices.size()) << c.name << ": " << run.err;
    EXPECT_EQ(std::vector<std::string>(run.log.begin() + 1, run.log.end() - 1), c.notices) << c.name;
    EXPECT_EQ(run.log.back(), "write " + certDir + "/" + c.failingFile + ": No space left on device") << c.name;
    // No half-written file, no temporary file left behind, and what was there is unchanged.
    EXPECT_EQ(filesIn(certDir), c.left) << c.name;
    for (const auto& [name, text] : before) {
      EXPECT_EQ(readFile(certDir + "/" + name), text) << c.name << ": " << name;
    }
  }
}

TEST(CertificateDirectoryFaults, AReadOnlyFileSystemServesWhatIsThereAndStopsWhereItMustWrite) {
  SmallFileSystem small;
  if (!small.mounted()) {
    GTEST_SKIP() << small.reason();
  }
  const TempDir& home = small.home();
  const std::string complete = small.path() + "/complete";
  const std::string noServerCert = small.path() + "/no-server-cert";
  prepareCertificates(complete, home);
  prepareCertificates(noServerCert, home);
  fs::remove(noServerCert + "/cert.pem");
  ASSERT_TRUE(small.makeReadOnly()) << std::strerror(errno);

  // Nothing needs writing: the agent serves HTTPS and the CA download.
  const int port = freePort();
  AgentProcess agent({"-port", std::to_string(port), "-tls-dir", complete}, {{"HOME", home.path()}});
  ASSERT_TRUE(agent.waitListening(port)) << agent.stderrText();
  const std::string origin = "https://127.0.0.1:" + std::to_string(port);
  const CommandOutput health = runCommand({"curl", "-sS", "--cacert", complete + "/ca.pem", origin + "/health"}, true);
  EXPECT_EQ(health.status, 0) << health.out;
  const CommandOutput ca = runCommand({"curl", "-sS", "--cacert", complete + "/ca.pem", origin + "/ca.pem"}, true);
  EXPECT_EQ(ca.out, readFile(complete + "/ca.pem"));

  struct Case {
    std::string certDir;
    std::vector<std::string> lines;  // after the start line, the fatal one last
  };
  const Case cases[] = {
      {small.path() + "/new", {"mkdir " + small.path() + "/new: Read-only file system"}},
      {noServerCert,
       {"[brelin-print] cert.pem is missing; issued anew", "open " + noServerCert + "/cert.pem: Read-only file system"}},
  };
  for (const Case& c : cases) {
    const StartUp run = startToEnd(c.certDir, home);
    EXPECT_EQ(run.status, 1) << c.certDir << ": " << run.err;
    ASSERT_FALSE(run.log.empty()) << run.err;
    EXPECT_EQ(std::vector<std::string>(run.log.begin() + 1, run.log.end()), c.lines);
  }
}

// Every start checks the server certificate against the CA, so a CA file that cannot be read
// stops each start; the file is left for the user to remove, never replaced by the agent.
TEST(CertificateDirectoryFaults, ADamagedCACertificateStopsEveryStartAndIsLeftAlone) {
  TempDir home;
  const std::string certDir = home.path() + "/certs";
  prepareCertificates(certDir, home);
  const std::string damaged = "-----BEGIN CERTIFI";
  writeFile(certDir + "/ca.pem", damaged);
  const std::string cert = readFile(certDir + "/cert.pem");
  for (int start = 0; start < 2; ++start) {
    const StartUp run = startToEnd(certDir, home);
    EXPECT_EQ(run.status, 1) << run.err;
    ASSERT_EQ(run.log.size(), 2U) << run.err;
    EXPECT_EQ(run.log[1], "invalid CA cert pem");
  }
  EXPECT_EQ(readFile(certDir + "/ca.pem"), damaged);
  EXPECT_EQ(readFile(certDir + "/cert.pem"), cert);
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A directory that someone other than the agent's user could change is never used: the start
// ends with the fix in its fatal line, and nothing in the directory is read or written.
TEST(CertificateDirectoryAccess, ADirectoryOthersCouldChangeStopsTheStart) {
  struct Case {
    std::string name;
    bool complete;          // the four files made first, else an empty directory
    unsigned mode;          // the directory's mode
    uid_t owner;            // 0 for the test's own user
    std::string fix;        // the fatal line after the directory's path
  };
  const Case cases[] = {
      {"group-writable, complete", true, 0770, 0, " is writable by others (mode 0770); run: chmod go-w "},
      {"writable by all, empty", false, 0777, 0, " is writable by others (mode 0777); run: chmod go-w "},
      {"sticky and writable by all", false, 01777, 0, " is writable by others (mode 1777); run: chmod go-w "},
      {"owned by nobody", true, 0700, 65534, " is owned by another user (uid 65534); run: sudo chown root "},
  };
  for (const Case& c : cases) {
    if (c.owner != 0 && ::geteuid() != 0) {
      GTEST_SKIP() << "giving the directory to another user needs root";
    }
    TempDir home;
    const std::string certDir = home.path() + "/certs";
    if (c.complete) {
      prepareCertificates(certDir, home);
    } else {
      fs::create_directory(certDir);
    }
    std::map<std::string, std::string> before;
    for (const std::string& name : filesIn(certDir)) {
      before[name] = readFile(certDir + "/" + name);
    }
    ASSERT_EQ(::chmod(certDir.c_str(), c.mode), 0);
    if (c.owner != 0) {
      ASSERT_EQ(::chown(certDir.c_str(), c.owner, c.owner), 0);
    }

    const StartUp run = startToEnd(certDir, home);
    EXPECT_EQ(run.status, 1) << c.name << ": " << run.err;
    ASSERT_EQ(run.log.size(), 2U) << c.name << ": " << run.err;
    EXPECT_EQ(run.log[1], "certificate directory " + certDir + c.fix + certDir) << c.name;
    EXPECT_EQ(filesIn(certDir).size(), before.size()) << c.name;
    for (const auto& [name, text] : before) {
      EXPECT_EQ(readFile(certDir + "/" + name), text) << c.name << ": " << name;
    }
    EXPECT_EQ(modeOf(certDir), c.mode) << c.name;
  }
}

TEST(CertificateDirectoryAccess, ANewDirectoryIsTheUsersAlone) {
  TempDir home;
  const std::string certDir = home.path() + "/a/certs";
  prepareCertificates(certDir, home);
  EXPECT_EQ(modeOf(home.path() + "/a"), 0700U);
  EXPECT_EQ(modeOf(certDir), 0700U);
  for (const std::string name : {"ca-key.pem", "key.pem", "ca.pem", "cert.pem"}) {
    EXPECT_EQ(modeOf(certDir + "/" + name), 0600U) << name;
  }
}

// A link planted in place of a certificate file, pointing at a file of the user's (an SSH key)
// or at a place where a written key would be readable (nothing there yet): the start is
// refused with the command that removes it; the link stays, and what it points at is neither
// written, created nor served.
TEST(CertificateDirectoryAccess, PlantedLinksAreRefusedAndNothingGoesThroughThem) {
  for (const std::string name : {"ca-key.pem", "key.pem", "ca.pem", "cert.pem"}) {
    for (const bool existingTarget : {true, false}) {
      TempDir home;
      const std::string certDir = home.path() + "/certs";
      prepareCertificates(certDir, home);
      const std::string secret = "-----BEGIN OPENSSH PRIVATE KEY-----\nc2VjcmV0\n-----END OPENSSH PRIVATE KEY-----\n";
      const std::string target = home.path() + (existingTarget ? "/id_rsa" : "/readable/" + name);
      fs::create_directories(fs::path(target).parent_path());
      if (existingTarget) {
        writeFile(target, secret);
      }
      const std::string link = certDir + "/" + name;
      fs::remove(link);
      fs::create_symlink(target, link);
      const std::string label = name + (existingTarget ? " to a file" : " to nothing");

      for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"-tls-regen"}}) {
        const StartUp run = startToEnd(certDir, home, extra);
        EXPECT_EQ(run.status, 1) << label << ": " << run.err;
        ASSERT_EQ(run.log.size(), 2U) << label << ": " << run.err;
        EXPECT_EQ(run.log[1], link + " is a symbolic link; the agent never uses its files through one; run: rm " + link)
            << label;
      }
      EXPECT_TRUE(fs::is_symlink(link)) << label;
      if (existingTarget) {
        EXPECT_EQ(readFile(target), secret) << label;
      } else {
        EXPECT_FALSE(fs::exists(target)) << label;
      }
    }
  }
}

// A link planted in place of ca.pem while the agent serves: /ca.pem refuses it and serves
// nothing of what it points at.
TEST(CertificateDirectoryAccess, TheCADownloadNeverServesThroughALink) {
  TempDir home;
  const std::string certDir = home.path() + "/certs";
  prepareCertificates(certDir, home);
  const int port = freePort();
  AgentProcess agent({"-port", std::to_string(port), "-tls-dir", certDir}, {{"HOME", home.path()}});
  ASSERT_TRUE(agent.waitListening(port)) << agent.stderrText();
  const std::string caCopy = home.path() + "/ca-copy.pem";
  fs::copy_file(certDir + "/ca.pem", caCopy);
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/ca.pem";
  const std::string secret = "-----BEGIN OPENSSH PRIVATE KEY-----\nc2VjcmV0\n-----END OPENSSH PRIVATE KEY-----\n";
  writeFile(home.path() + "/id_rsa", secret);

  struct Case {
    std::string target;
    std::string body;
  };
  const Case cases[] = {
      {home.path() + "/id_rsa", R"({"code":0,"message":"ca.pem cannot be served: it is a symbolic link"})"},
      {caCopy, R"({"code":0,"message":"ca.pem cannot be served: it is a symbolic link"})"},
  };
  fs::remove(certDir + "/ca.pem");
  for (const Case& c : cases) {
    fs::create_symlink(c.target, certDir + "/ca.pem");
    const CommandOutput got = runCommand({"curl", "-sS", "--cacert", caCopy, "-w", "\n%{http_code}", url}, true);
    EXPECT_EQ(got.out, c.body + "\n\n500") << c.target;
    fs::remove(certDir + "/ca.pem");
  }
  EXPECT_EQ(readFile(home.path() + "/id_rsa"), secret);
}

// A key file that others could read is narrowed to 0600 at start, with a line that says so;
// its contents stay, and the agent serves with it.
TEST(CertificateDirectoryAccess, AKeyFileOthersCouldReadIsMadeOwnerOnly) {
  for (const std::string name : {"ca-key.pem", "key.pem"}) {
    for (const unsigned mode : {0644U, 0660U, 0604U}) {
      TempDir home;
      const std::string certDir = home.path() + "/certs";
      prepareCertificates(certDir, home);
      const std::string path = certDir + "/" + name;
      const std::string key = readFile(path);
      ASSERT_EQ(::chmod(path.c_str(), mode), 0);
      const int port = freePort();
      AgentProcess agent({"-port", std::to_string(port), "-tls-dir", certDir}, {{"HOME", home.path()}});
      ASSERT_TRUE(agent.waitListening(port)) << agent.stderrText();
      const auto lines = agent.logMessages();
      char modeText[8];
      std::snprintf(modeText, sizeof modeText, "%04o", mode);
      const std::string want =
          "[brelin-print] " + name + " could be read by others (mode " + modeText + "): made it 0600";
      EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want << "\n" << agent.stderrText();
      EXPECT_EQ(modeOf(path), 0600U) << name;
      EXPECT_EQ(readFile(path), key) << name;
    }
  }
}

}  // namespace
}  // namespace agenttest
