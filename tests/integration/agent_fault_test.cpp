// Faults around the real agent: printers that hang up mid-job, CUPS commands that are missing or
// fail, and descriptors running out. Each gives its error, and the agent keeps serving. The
// certificate directory's faults are in cert_dir_fault_test.cpp.

#include "harness.hpp"
#include "print_job.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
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
        std::vector<std::string>{"-no-tls", "-port", std::to_string(port), "-tls-dir", home.path() + "/certs",
                                 "-allow-port", testsupport::kLoopbackPrinterPorts},
        env);
  }

  TempDir home;
  int port = freePort();
  std::unique_ptr<AgentProcess> agent;
};

// The agent still answers and still prints after a fault.
void expectStillServing(const ServingAgent& served) {
  EXPECT_EQ(get(served.port, "/health").status, 200) << served.agent->stderrText();
  LoopbackPrinter printer;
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
    LoopbackPrinter::Mode mode;
    std::size_t after;
    // A reset that comes before the agent has seen its connection complete fails the connect.
    bool mayFailConnect;
  };
  const Case cases[] = {
      {"closes before reading", LoopbackPrinter::Mode::kCloseAfter, 0, false},
      {"closes after 64 KiB", LoopbackPrinter::Mode::kCloseAfter, 64U << 10, false},
      {"resets before reading", LoopbackPrinter::Mode::kResetAfter, 0, true},
      {"resets after 64 KiB", LoopbackPrinter::Mode::kResetAfter, 64U << 10, false},
  };
  ServingAgent served;
  ASSERT_TRUE(served.agent->waitListening(served.port)) << served.agent->stderrText();
  const std::string job(moreThanASendBuffer(), '\x1b');
  for (const Case& c : cases) {
    LoopbackPrinter printer(c.mode, c.after);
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
    FakePrograms programs;
    programs.add("lp", c.lp);
    ServingAgent served({{"PATH", programs.searchPath()}});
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
    const std::string stat = readFile(entry.path().string() + "/stat");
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
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

TEST(CupsFaults, AnLpThatNeverEndsIsKilledAtTheLimitAndHoldsOnlyItsOwnJob) {
  // The stand-in hangs for the queue Stuck, with a child of its own, and finishes for any other;
  // it notes both processes.
  FakePrograms programs;
  const std::string pids = programs.root().file("pids");
  programs.add("lp", "cat >/dev/null\nif [ \"$2\" = Stuck ]; then sleep 60 & echo $$ $! >> '" +
                                           pids + "'; wait; fi\necho \"request id is $2-1 (0 file(s))\"\n");
  ServingAgent served({{"PATH", programs.searchPath()}, {"PRINT_AGENT_TEST_CUPS_LIMIT_MS", "3000"}});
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
  std::istringstream noted(readFile(pids));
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

TEST(CupsFaults, ARelativeSearchPathEntryRunsNothingFromTheWorkingDirectory) {
  TempDir work;
  TempDir noPrograms;
  for (const char* name : {"lp", "lpstat"}) {
    writeScript(work.path() + "/" + name, std::string("touch '") + work.path() + "/ran-" + name + "'\n");
  }
  const ScopedWorkingDirectory cwd(work.path());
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

TEST(DescriptorFaults, FewDescriptorsShrinkTheCapsAndExcessConnectionsAreClosedAtOnce) {
  if (kSanitizedBuild) {
    // Their runtimes open descriptors for their own checks and misreport when none are left.
    GTEST_SKIP() << "not under a sanitizer";
  }
  // Four io threads would hold 12 descriptors of their own: the agent serves on one instead.
  const auto served = std::make_unique<PlainHttpAgent>(
      std::map<std::string, std::string>{{"PRINT_AGENT_TEST_IO_THREADS", "4"}}, std::vector<std::string>{},
      testsupport::OpenFiles{.soft = 32, .hard = 32});
  ASSERT_TRUE(served->agent->waitListening(served->port)) << served->agent->stderrText();
  EXPECT_TRUE(served->agent->waitForLog("http: open files limited to 32: serving at most 16 connections, 4 from one "
                                        "address, on 1 io thread instead of 4"))
      << served->agent->stderrText();

  // More idle connections than the agent can hold: those over the caps are closed at once
  // instead of waiting in the listen queue, and the agent never runs out of descriptors.
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 48; ++i) {
    idle.push_back(std::make_unique<RawClient>(served->port));
  }
  EXPECT_TRUE(idle.back()->closedByPeer(20s));
  EXPECT_EQ(get(served->port, "/health").status, 0) << "a fifth connection from one address was served";
  {
    RawClient other(served->port, "127.0.0.2");
    other.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(parseResponse(other.readResponse(30s)).status, 200) << served->agent->stderrText();
  }
  EXPECT_EQ(served->agent->stderrText().find("Too many open files"), std::string::npos);

  // Once they go, the agent serves the address again.
  idle.clear();
  std::this_thread::sleep_for(200ms);  // the agent sees the closes
  EXPECT_EQ(get(served->port, "/health").status, 200) << served->agent->stderrText();
  EXPECT_FALSE(served->agent->waitExit(0ms).has_value());
}

}  // namespace
}  // namespace agenttest
