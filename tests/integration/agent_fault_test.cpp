// Faults around the real agent: printers that hang up mid-job, CUPS commands that are missing or
// fail, descriptors running out, and a certificate directory on a full or read-only file system
// or holding a damaged CA. Each gives its error, and the agent keeps serving, or at start-up ends
// with its fatal line.

#include "agent_process.hpp"
#include "print_job.hpp"
#include "printer_sink.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

namespace agenttest {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

void writeScript(const std::string& path, const std::string& body) {
  writeText(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

std::set<std::string> filesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

HTTPResponse roundTrip(int port, const std::string& request) {
  RawClient client(port);
  client.send(request);
  return parseResponse(client.readResponse(30s));
}

HTTPResponse get(int port, const std::string& path) {
  return roundTrip(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

HTTPResponse post(int port, const std::string& path, const std::string& body) {
  return roundTrip(port, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

// The search path with the stand-ins' directory first; the shell's tools stay reachable.
std::string searchPathWithFirst(const std::string& dir) {
  const char* systemPath = std::getenv("PATH");
  return dir + ":" + (systemPath != nullptr ? systemPath : "/usr/bin:/bin");
}

std::string usbJob(const std::string& queue, const std::string& bytes) {
  return R"({"conn_type":"usb","printer_name":")" + queue + R"(","data_base64":")" + base64(bytes) + "\"}";
}

std::string errorEnvelope(const std::string& message) { return R"({"code":0,"message":")" + message + "\"}\n"; }

constexpr const char* kPrinted = "{\"code\":1,\"data\":{\"printed\":true},\"message\":\"OK\"}\n";

// A plain-HTTP agent that serves until the test ends, with its certificates in a fresh home.
struct ServingAgent {
  explicit ServingAgent(std::map<std::string, std::string> env = {}) {
    env.emplace("HOME", home.path());
    agent = std::make_unique<AgentProcess>(
        std::vector<std::string>{"-no-tls", "-port", std::to_string(port), "-tls-dir", home.path() + "/certs"}, env);
  }

  TempDir home;
  int port = freePort();
  std::unique_ptr<AgentProcess> agent;
};

// The agent still answers and still prints after a fault.
void expectStillServing(const ServingAgent& served) {
  EXPECT_EQ(get(served.port, "/health").status, 200) << served.agent->stderrText();
  PrinterSink printer;
  const HTTPResponse printed = post(served.port, "/print", printBody(printer.port(), "after the fault\n"));
  EXPECT_EQ(printed.body, kPrinted);
  EXPECT_EQ(printer.waitJobs(1), std::vector<std::string>{"after the fault\n"});
}

// ---- printers that hang up ----

// More bytes than the agent's socket can hold on its side, so a job to a printer that stops
// reading cannot be finished by the kernel alone.
std::size_t moreThanASendBuffer() {
  std::size_t min = 0;
  std::size_t initial = 0;
  std::size_t max = 4U << 20;
  std::ifstream("/proc/sys/net/ipv4/tcp_wmem") >> min >> initial >> max;
  return max + (2U << 20);
}

TEST(PrinterFaults, APrinterThatHangsUpMidJobFailsThatJobOnly) {
  struct Case {
    const char* name;
    HangingUpPrinter::Ending ending;
    std::size_t readFirst;
    // A reset that comes before the agent has seen its connection complete fails the connect.
    bool mayFailConnect;
  };
  const Case cases[] = {
      {"closes before reading", HangingUpPrinter::Ending::kClose, 0, false},
      {"closes after 64 KiB", HangingUpPrinter::Ending::kClose, 64U << 10, false},
      {"resets before reading", HangingUpPrinter::Ending::kReset, 0, true},
      {"resets after 64 KiB", HangingUpPrinter::Ending::kReset, 64U << 10, false},
  };
  ServingAgent served;
  ASSERT_TRUE(served.agent->waitListening(served.port)) << served.agent->stderrText();
  const std::string job(moreThanASendBuffer(), '\x1b');
  for (const Case& c : cases) {
    HangingUpPrinter printer(c.ending, c.readFirst);
    const HTTPResponse res = post(served.port, "/print", printBody(printer.port(), job));
    EXPECT_EQ(res.status, 400) << c.name;
    // The cause comes from the platform: the reset itself, or the pipe it broke.
    std::set<std::string> expected{errorEnvelope("write: Connection reset by peer"),
                                   errorEnvelope("write: Broken pipe")};
    if (c.mayFailConnect) {
      expected.insert(errorEnvelope("connect 127.0.0.1:" + std::to_string(printer.port()) + ": Connection reset by peer"));
    }
    EXPECT_TRUE(expected.contains(res.body)) << c.name << ": " << res.body;
  }
  expectStillServing(served);
}

// ---- CUPS commands that are missing or fail ----

TEST(CupsFaults, MissingCommandsFailTheirJobOrListingAndServingGoesOn) {
  TempDir noPrograms;
  ServingAgent served({{"PATH", noPrograms.path()}});
  ASSERT_TRUE(served.agent->waitListening(served.port)) << served.agent->stderrText();

  // A USB job fails with the reason, which the log shows too.
  const HTTPResponse usb = post(served.port, "/print", usbJob(" Counter_USB ", "Hello"));
  EXPECT_EQ(usb.status, 400);
  EXPECT_EQ(usb.body, errorEnvelope(R"(exec: \"lp\": executable file not found in $PATH)"));
  EXPECT_TRUE(served.agent->waitForLog(
      R"([print] usb cups failed -> Counter_USB: exec: "lp": executable file not found in $PATH ())"))
      << served.agent->stderrText();

  const HTTPResponse printers = get(served.port, "/printers");
  EXPECT_EQ(printers.status, 500);
  EXPECT_EQ(printers.body, errorEnvelope(R"(exec: \"lpstat\": executable file not found in $PATH)"));
  EXPECT_TRUE(served.agent->waitForLog(R"([printers] error: exec: "lpstat": executable file not found in $PATH)"));

  EXPECT_EQ(get(served.port, "/health").status, 200);
}

TEST(CupsFaults, AFailingLpIsAnsweredAndLoggedWithItsOwnWordsAndServingGoesOn) {
  struct Case {
    const char* name;
    std::string lp;    // the stand-in's script
    std::string job;   // the bytes sent
    std::string answer;
    std::string logged;
  };
  const std::string refusal = "echo 'lp: Error - The printer or class does not exist.' >&2\nexit 1\n";
  const Case cases[] = {
      {"exits 1 after reading the job", "cat >/dev/null\n" + refusal, "small job",
       errorEnvelope("lp: Error - The printer or class does not exist."),
       "[print] usb cups failed -> Kitchen: exit status 1 (lp: Error - The printer or class does not exist.)"},
      // More than a pipe holds, so the agent is still feeding it when it goes.
      {"exits 1 without reading the job", refusal, std::string(1U << 20, 'x'),
       errorEnvelope("lp: Error - The printer or class does not exist."),
       "[print] usb cups failed -> Kitchen: exit status 1 (lp: Error - The printer or class does not exist.)"},
      {"says two lines", "echo 'lp: first' >&2\necho 'second' >&2\nexit 1\n", "small job",
       errorEnvelope("lp: first second"), "[print] usb cups failed -> Kitchen: exit status 1 (lp: first\\nsecond)"},
      {"is killed", "kill -KILL $$\n", "small job", errorEnvelope("lp: signal: Killed"),
       "[print] usb cups failed -> Kitchen: signal: Killed ()"},
  };
  for (const Case& c : cases) {
    TempDir programs;
    writeScript(programs.path() + "/lp", c.lp);
    ServingAgent served({{"PATH", searchPathWithFirst(programs.path())}});
    ASSERT_TRUE(served.agent->waitListening(served.port)) << served.agent->stderrText();
    const HTTPResponse res = post(served.port, "/print", usbJob("Kitchen", c.job));
    EXPECT_EQ(res.status, 400) << c.name;
    EXPECT_EQ(res.body, c.answer) << c.name;
    EXPECT_TRUE(served.agent->waitForLog(c.logged)) << c.name << ": " << served.agent->stderrText();
    EXPECT_EQ(get(served.port, "/health").status, 200) << c.name;
  }
}

// The processes whose parent is the given one.
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    // The fields after the command's closing parenthesis: state, then the parent's id.
    const std::string stat = fileText(entry.path().string() + "/stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 1));
    std::string state;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == parent) {
      children.push_back(std::stoi(name));
    }
  }
  return children;
}

// Whether a process still runs; one that ended but was not reaped yet does not.
bool running(pid_t pid) {
  const std::string stat = fileText("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

TEST(CupsFaults, AnLpThatNeverEndsIsKilledAtTheLimitAndHoldsOnlyItsOwnJob) {
  // The stand-in hangs for the queue Stuck, with a child of its own, and finishes for any other;
  // it notes both processes.
  TempDir programs;
  const std::string pids = programs.path() + "/pids";
  writeScript(programs.path() + "/lp", "cat >/dev/null\nif [ \"$2\" = Stuck ]; then sleep 60 & echo $$ $! >> '" +
                                           pids + "'; wait; fi\necho \"request id is $2-1 (0 file(s))\"\n");
  ServingAgent served({{"PATH", searchPathWithFirst(programs.path())}, {"PRINT_AGENT_TEST_CUPS_LIMIT_MS", "3000"}});
  ASSERT_TRUE(served.agent->waitListening(served.port)) << served.agent->stderrText();

  HTTPResponse stuck;
  std::thread stuckClient([&] { stuck = post(served.port, "/print", usbJob("Stuck", "first")); });
  EXPECT_TRUE(served.agent->waitForLog("[print] usb cups queued -> Stuck (5 bytes)"));
  const HTTPResponse kitchen = post(served.port, "/print", usbJob("Kitchen", "second"));
  EXPECT_EQ(kitchen.body, "{\"code\":1,\"data\":{\"job\":\"Kitchen-1\",\"printed\":true},\"message\":\"OK\"}\n");
  EXPECT_EQ(get(served.port, "/health").status, 200);
  stuckClient.join();

  EXPECT_EQ(stuck.status, 400);
  EXPECT_EQ(stuck.body, errorEnvelope("lp killed after 3s without finishing"));
  EXPECT_TRUE(served.agent->waitForLog("[print] usb cups failed -> Stuck: killed after 3s without finishing ()"))
      << served.agent->stderrText();
  std::istringstream noted(fileText(pids));
  pid_t lp = 0;
  pid_t sleeper = 0;
  ASSERT_TRUE(noted >> lp >> sleeper);
  // The orphaned sleeper is reaped by whoever adopts it, which may take a moment.
  for (int i = 0; i < 100 && running(sleeper); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(running(lp));
  EXPECT_FALSE(running(sleeper));
  EXPECT_EQ(childrenOf(served.agent->pid()), std::vector<pid_t>{}) << "a child of the agent is left";
}

// Changes this process's working directory while it lives; an agent started meanwhile keeps it.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~WorkingDirectory() { fs::current_path(saved_); }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  fs::path saved_;
};

TEST(CupsFaults, ARelativeSearchPathEntryRunsNothingFromTheWorkingDirectory) {
  TempDir work;
  TempDir noPrograms;
  for (const char* name : {"lp", "lpstat"}) {
    writeScript(work.path() + "/" + name, std::string("touch '") + work.path() + "/ran-" + name + "'\n");
  }
  const WorkingDirectory cwd(work.path());
  ServingAgent served({{"PATH", ".:" + noPrograms.path()}});
  ASSERT_TRUE(served.agent->waitListening(served.port)) << served.agent->stderrText();

  const HTTPResponse usb = post(served.port, "/print", usbJob("Kitchen", "job"));
  EXPECT_EQ(usb.body, errorEnvelope(R"(exec: \"lp\": executable file not found in $PATH)"));
  const HTTPResponse printers = get(served.port, "/printers");
  EXPECT_EQ(printers.body, errorEnvelope(R"(exec: \"lpstat\": executable file not found in $PATH)"));
  EXPECT_FALSE(fs::exists(work.path() + "/ran-lp"));
  EXPECT_FALSE(fs::exists(work.path() + "/ran-lpstat"));
}

// ---- descriptors running out ----

// Lowers this process's descriptor limit while it lives; a process started meanwhile keeps it.
class LowDescriptorLimit {
 public:
  explicit LowDescriptorLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min(limit, saved_.rlim_cur);
    ::setrlimit(RLIMIT_NOFILE, &low);
  }
  ~LowDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  LowDescriptorLimit(const LowDescriptorLimit&) = delete;
  LowDescriptorLimit& operator=(const LowDescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

TEST(DescriptorFaults, RunningOutOfDescriptorsPausesAcceptingUntilSomeAreFree) {
  if (kSanitizedBuild) {
    // Their runtimes open descriptors for their own checks and misreport when none are left.
    GTEST_SKIP() << "not under a sanitizer";
  }
  std::unique_ptr<ServingAgent> served;
  {
    const LowDescriptorLimit low(32);
    served = std::make_unique<ServingAgent>();
  }
  ASSERT_TRUE(served->agent->waitListening(served->port)) << served->agent->stderrText();

  // More idle connections than the agent can hold: the last ones wait in the listen queue.
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 48; ++i) {
    idle.push_back(std::make_unique<RawClient>(served->port));
  }
  EXPECT_TRUE(served->agent->waitForLog("http: Accept error: Too many open files; retrying in "))
      << served->agent->stderrText();

  // Once they go, the agent accepts again and answers.
  idle.clear();
  EXPECT_EQ(get(served->port, "/health").status, 200) << served->agent->stderrText();
  EXPECT_FALSE(served->agent->waitExit(0ms).has_value());
}

// ---- the certificate directory ----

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
        before[name] = fileText(certDir + "/" + name);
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
      EXPECT_EQ(fileText(certDir + "/" + name), text) << c.name << ": " << name;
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
  EXPECT_EQ(ca.out, fileText(complete + "/ca.pem"));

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
  writeText(certDir + "/ca.pem", damaged);
  const std::string cert = fileText(certDir + "/cert.pem");
  for (int start = 0; start < 2; ++start) {
    const StartUp run = startToEnd(certDir, home);
    EXPECT_EQ(run.status, 1) << run.err;
    ASSERT_EQ(run.log.size(), 2U) << run.err;
    EXPECT_EQ(run.log[1], "invalid CA cert pem");
  }
  EXPECT_EQ(fileText(certDir + "/ca.pem"), damaged);
  EXPECT_EQ(fileText(certDir + "/cert.pem"), cert);
}

}  // namespace
}  // namespace agenttest
