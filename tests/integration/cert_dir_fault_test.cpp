// Faults of the real agent's certificate directory: a full or read-only file system, or a
// damaged CA. At start-up the agent serves what is there or ends with its fatal line. The
// file-system cases mount a small tmpfs and skip themselves without root.

#include "harness.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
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

StartUp startToEnd(const std::string& certDir, const TempDir& home) {
  AgentProcess agent({"-port", std::to_string(freePort()), "-tls-dir", certDir}, {{"HOME", home.path()}});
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

}  // namespace
}  // namespace agenttest
