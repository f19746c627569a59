// Where the real agent sends network jobs: printers' addresses (loopback, private, link-local,
// and the networks of -allow-net) on printers' ports (9100-9109 and those of -allow-port), never
// its own port. Every refused target has a listener that counts connections, and none is made.

#include "harness.hpp"
#include "print_job.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace agenttest {
namespace {

constexpr const char* kPrinted = "{\"code\":1,\"data\":{\"printed\":true},\"message\":\"OK\"}\n";

std::string errorEnvelope(const std::string& message) { return R"({"code":0,"message":")" + message + "\"}\n"; }

std::string notAPrinterPort(int port) {
  const std::string p = std::to_string(port);
  return errorEnvelope("port " + p + " is not a printer port; start the agent with -allow-port " + p + " to allow it");
}

std::string statusBody(const std::string& address, int port) {
  return R"({"conn_type":"lan","address":")" + address + R"(","port":)" + std::to_string(port) + "}";
}

std::size_t count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

TEST(PrinterDestinations, EverySpellingOfLoopbackReachesAnAllowedPortAndNoOtherPort) {
  EscPosPrinter allowed;
  LoopbackPrinter refused;
  const PlainHttpAgent served({}, {"-allow-port", std::to_string(allowed.port())});
  struct Case {
    const char* address;
    std::string answer;  // at the allowed port
  };
  // The agent resolves each spelling once: the system's resolver reads the inet_aton forms
  // (2130706433, 0x7f.1, 127.1 and 0) as 127.0.0.1 and 0.0.0.0, and the address it gives is
  // judged. 0.0.0.0 is refused, though Linux would connect it to the printer on the loopback.
  const Case cases[] = {
      {"127.0.0.1", kPrinted},
      {"2130706433", kPrinted},
      {"0x7f.1", kPrinted},
      {"127.1", kPrinted},
      {"[::ffff:127.0.0.1]", kPrinted},
      {"0", errorEnvelope("address 0 is 0.0.0.0, the unspecified address; start the agent with -allow-net "
                          "0.0.0.0/32 to allow it")},
  };
  std::vector<std::string> delivered;
  for (const Case& c : cases) {
    const std::string job = std::string("job for ") + c.address + "\n";
    const HTTPResponse res = postJSON(served.port, "/print", printBody(c.address, allowed.port(), job));
    EXPECT_EQ(res.status, c.answer == kPrinted ? 200 : 403) << c.address;
    EXPECT_EQ(res.body, c.answer) << c.address;
    if (c.answer == kPrinted) {
      delivered.push_back(job);
    }
    const HTTPResponse other = postJSON(served.port, "/print", printBody(c.address, refused.port(), job));
    EXPECT_EQ(other.status, 403) << c.address;
    EXPECT_EQ(other.body, notAPrinterPort(refused.port())) << c.address;
  }
  EXPECT_EQ(allowed.waitJobs(delivered.size()), delivered);
  EXPECT_EQ(allowed.accepted(), delivered.size());
  EXPECT_EQ(refused.accepted(), 0U);
}

TEST(PrinterDestinations, AddressesOffTheLocalNetworkAreRefusedWithTheFlagThatAllowsThem) {
  EscPosPrinter printer;
  const std::string port = std::to_string(printer.port());
  const PlainHttpAgent served({}, {"-allow-port", port});
  struct Case {
    const char* address;
    int port;
    std::string answer;
  };
  const Case cases[] = {
      {"8.8.8.8", printer.port(),
       errorEnvelope("address 8.8.8.8 is not on the local network; start the agent with -allow-net 8.8.8.8/32 to "
                     "allow it")},
      {"[2001:4860:4860::8888]", printer.port(),
       errorEnvelope("address 2001:4860:4860::8888 is not on the local network; start the agent with -allow-net "
                     "2001:4860:4860::8888/128 to allow it")},
      {"[::ffff:8.8.8.8]", printer.port(),
       errorEnvelope("address ::ffff:8.8.8.8 is 8.8.8.8, not on the local network; start the agent with -allow-net "
                     "8.8.8.8/32 to allow it")},
      {"255.255.255.255", printer.port(),
       errorEnvelope("address 255.255.255.255 is the broadcast address; start the agent with -allow-net "
                     "255.255.255.255/32 to allow it")},
      {"224.0.0.1", printer.port(),
       errorEnvelope("address 224.0.0.1 is a multicast address; start the agent with -allow-net 224.0.0.1/32 to "
                     "allow it")},
      {"0.0.0.0", printer.port(),
       errorEnvelope("address 0.0.0.0 is the unspecified address; start the agent with -allow-net 0.0.0.0/32 to "
                     "allow it")},
      // The port is judged first, before the job waits for its printer.
      {"8.8.8.8", 6379, notAPrinterPort(6379)},
  };
  for (const Case& c : cases) {
    for (const std::string path : {"/print", "/print/test"}) {
      const HTTPResponse res = postJSON(served.port, path, printBody(c.address, c.port, "x"));
      EXPECT_EQ(res.status, 403) << c.address << " " << path;
      EXPECT_EQ(res.body, c.answer) << c.address << " " << path;
    }
    const HTTPResponse status = postJSON(served.port, "/printer/status", statusBody(c.address, c.port));
    EXPECT_EQ(status.status, 403) << c.address;
    EXPECT_EQ(status.body, c.answer) << c.address;
  }
  EXPECT_EQ(printer.accepted(), 0U);
}

TEST(PrinterDestinations, AllowNetAddsItsNetworksAndNothingElse) {
  EscPosPrinter printer;
  const PlainHttpAgent served({}, {"-allow-port", std::to_string(printer.port()), "-allow-net", "0.0.0.0/32"});
  // Linux connects 0.0.0.0 to the loopback, where the printer listens.
  for (const char* address : {"0", "0.0.0.0"}) {
    EXPECT_EQ(postJSON(served.port, "/print", printBody(address, printer.port(), address)).body, kPrinted) << address;
  }
  EXPECT_EQ(printer.waitJobs(2), (std::vector<std::string>{"0", "0.0.0.0"}));
  EXPECT_EQ(postJSON(served.port, "/print", printBody("8.8.8.8", printer.port(), "x")).status, 403);
}

TEST(PrinterDestinations, TheAgentsOwnPortIsRefusedEvenWhenListed) {
  // The fixture's -allow-port range holds the agent's own port.
  const PlainHttpAgent served;
  LoopbackPrinter beside({.address = "127.0.0.2", .port = served.port});
  const std::string refusal = errorEnvelope("port " + std::to_string(served.port) + " is the agent's own port, never a printer's");
  for (const char* address : {"127.0.0.1", "127.0.0.2", "localhost"}) {
    const HTTPResponse res = postJSON(served.port, "/print", printBody(address, served.port, "GET /health HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(res.status, 403) << address;
    EXPECT_EQ(res.body, refusal) << address;
  }
  EXPECT_EQ(beside.accepted(), 0U);
}

TEST(PrinterDestinations, ARefusedTargetIsLoggedOnceHoweverOftenItIsAsked) {
  LoopbackPrinter refused;
  // An empty list replaces the fixture's range: printer ports only.
  const PlainHttpAgent served({}, {"-allow-port", ""});
  const std::string port = std::to_string(refused.port());
  for (int i = 0; i < 3; ++i) {
    for (const char* address : {"127.0.0.1", "localhost"}) {
      EXPECT_EQ(postJSON(served.port, "/print", printBody(address, refused.port(), "x")).body,
                notAPrinterPort(refused.port()));
      EXPECT_EQ(postJSON(served.port, "/printer/status", statusBody(address, refused.port())).body,
                notAPrinterPort(refused.port()));
    }
  }
  const std::vector<std::string> log = served.agent->logMessages();
  const std::string why = ": port " + port + " is not a printer port; start the agent with -allow-port " + port + " to allow it";
  EXPECT_EQ(count(log, "[print] refused 127.0.0.1:" + port + why), 1U) << served.agent->stderrText();
  EXPECT_EQ(count(log, "[print] refused localhost:" + port + why), 1U) << served.agent->stderrText();
  // Each request still has its own line.
  EXPECT_EQ(count(log, "[print] type=lan addr=127.0.0.1 name= bytes=1"), 3U);
  EXPECT_EQ(refused.accepted(), 0U);
}

// The test's thread in a network namespace of its own, with only a loopback interface and the
// addresses the test adds; the agent and the printers it starts afterwards share it. Back in the
// namespace it came from when it goes.
class PrivateNetwork {
 public:
  PrivateNetwork() = default;
  ~PrivateNetwork() {
    if (previous_ >= 0) {
      ::setns(previous_, CLONE_NEWNET);
      ::close(previous_);
    }
  }
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

  // Why this machine cannot, or nothing.
  std::optional<std::string> enter(const std::vector<std::string>& addresses) {
    if (::geteuid() != 0) {
      return "needs root";
    }
    previous_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (previous_ < 0 || ::unshare(CLONE_NEWNET) != 0) {
      return std::string("network namespace: ") + std::strerror(errno);
    }
    std::vector<std::vector<std::string>> commands = {{"ip", "link", "set", "lo", "up"}};
    for (const std::string& address : addresses) {
      commands.push_back({"ip", "address", "add", address, "dev", "lo"});
    }
    for (const auto& command : commands) {
      if (const CommandOutput out = runCommand(command, true); out.status != 0) {
        return command[1] + " " + command[2] + ": " + out.out;
      }
    }
    return std::nullopt;
  }

 private:
  int previous_ = -1;
};

TEST(PrinterDestinations, InANetworkOfItsOwnPort9100NeedsNoFlagAndAPublicAddressNeedsAllowNet) {
  PrivateNetwork network;
  // 192.0.2.10 (a documentation address, public as far as the agent knows) is a local address here.
  if (const auto why = network.enter({"192.0.2.10/32"})) {
    GTEST_SKIP() << *why;
  }
  EscPosPrinter local({.port = 9100});
  EscPosPrinter off({.address = "192.0.2.10", .port = 9100});
  {
    // Printer ports only.
    const PlainHttpAgent served({}, {"-allow-port", ""});
    EXPECT_EQ(postJSON(served.port, "/print", printBody("127.0.0.1", 0, "to 9100\n")).body, kPrinted)
        << served.agent->stderrText();
    EXPECT_EQ(local.waitJobs(1), std::vector<std::string>{"to 9100\n"});
    EXPECT_EQ(postJSON(served.port, "/print", printBody("192.0.2.10", 0, "refused\n")).body,
              errorEnvelope("address 192.0.2.10 is not on the local network; start the agent with -allow-net "
                            "192.0.2.10/32 to allow it"));
  }
  EXPECT_EQ(off.accepted(), 0U);
  const PlainHttpAgent served({}, {"-allow-port", "", "-allow-net", "192.0.2.0/24"});
  EXPECT_EQ(postJSON(served.port, "/print", printBody("192.0.2.10", 9100, "allowed\n")).body, kPrinted)
      << served.agent->stderrText();
  EXPECT_EQ(off.waitJobs(1), std::vector<std::string>{"allowed\n"});
}

}  // namespace
}  // namespace agenttest
