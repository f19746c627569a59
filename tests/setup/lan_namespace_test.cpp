// The setup page's LAN list as the real agent shows it on a machine with known interfaces: a
// network namespace of the test's own with two LAN interfaces, a down one and a loopback that
// carries an extra address. Runs only as root where `ip netns` works.

#include "support/command.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

extern char** environ;

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The namespace is the test's own, so any port is free in it.
constexpr int kPort = 8443;

// A command run to its end; its standard output and error in one.
testsupport::CommandOutput run(const std::vector<std::string>& argv) { return testsupport::runCommand(argv, true); }

std::size_t count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) {
    ++n;
  }
  return n;
}

std::string lanItem(const std::string& url) {
  return fmt::format("<li><code>{0}</code> · <a href=\"{0}/setup\">/setup</a> · <a href=\"{0}/health\">/health</a></li>",
                     url);
}

// A network namespace with the agent running inside; everything is removed when the object goes,
// however the test ends.
class AgentInNamespace {
 public:
  AgentInNamespace() : name_(fmt::format("setup-lan-{}", ::getpid())) {}
  ~AgentInNamespace() {
    if (agent_ > 0) {
      ::kill(agent_, SIGKILL);
      ::waitpid(agent_, nullptr, 0);
    }
    if (created_) {
      run({"ip", "netns", "del", name_});
    }
  }
  AgentInNamespace(const AgentInNamespace&) = delete;
  AgentInNamespace& operator=(const AgentInNamespace&) = delete;

  // Creates the namespace; the failure text when this machine cannot.
  std::optional<std::string> create() {
    const testsupport::CommandOutput made = run({"ip", "netns", "add", name_});
    if (made.status != 0) {
      return "exit status " + std::to_string(made.status) + ": " + made.out;
    }
    created_ = true;
    return std::nullopt;
  }

  // Runs `ip -n NAME args...`; fails the test when it fails.
  void ip(std::vector<std::string> args) {
    args.insert(args.begin(), {"ip", "-n", name_});
    const testsupport::CommandOutput result = run(args);
    ASSERT_EQ(result.status, 0) << fmt::format("{}: {}", fmt::join(args, " "), result.out);
  }

  // An interface that is up: a dummy where the kernel has the driver, else a bridge without
  // ports, which is just as up and carries addresses just as well.
  void addInterface(const std::string& ifname, bool up) {
    if (run({"ip", "-n", name_, "link", "add", ifname, "type", "dummy"}).status != 0) {
      ip({"link", "add", ifname, "type", "bridge"});
    }
    if (up) {
      ip({"link", "set", ifname, "up"});
    }
  }

  // Starts the agent inside the namespace and waits until it answers /health at the URL (with
  // the extra curl arguments, such as --cacert for HTTPS).
  void startAgent(const std::vector<std::string>& agentArgs,
                  const std::string& healthURL = fmt::format("http://127.0.0.1:{}/health", kPort),
                  const std::vector<std::string>& curlArgs = {}) {
    std::vector<std::string> argv{"ip", "netns", "exec", name_, AGENT_BINARY};
    argv.insert(argv.end(), agentArgs.begin(), agentArgs.end());
    std::vector<char*> argp;
    for (std::string& arg : argv) {
      argp.push_back(arg.data());
    }
    argp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, "ip", &actions, nullptr, argp.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0) << "spawn ip netns exec";
    agent_ = pid;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::vector<std::string> probe = curlArgs;
    probe.insert(probe.end(), {"-o", "/dev/null", healthURL});
    while (curl(probe).status != 0) {
      if (::waitpid(agent_, nullptr, WNOHANG) == agent_) {
        agent_ = -1;
        FAIL() << "the agent ended: " << log();
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the agent never answered: " << log();
      std::this_thread::sleep_for(50ms);
    }
  }

  // Runs curl inside the namespace.
  testsupport::CommandOutput curl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"ip", "netns", "exec", name_, "curl", "-sS", "--fail", "--max-time", "10"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }

  [[nodiscard]] const testsupport::TempDir& dir() const { return dir_; }
  [[nodiscard]] std::string log() const {
    std::ostringstream text;
    text << std::ifstream(logPath()).rdbuf();
    return text.str();
  }

 private:
  [[nodiscard]] std::string logPath() const { return (dir_ / "agent.log").string(); }

  std::string name_;
  testsupport::TempDir dir_;
  bool created_ = false;
  pid_t agent_ = -1;
};

// Each test gets a namespace of its own with its loopback interface up; skips itself where
// namespaces cannot be made.
class SetupPageLAN : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "network namespaces need root";
    }
    if (const auto failure = ns.create()) {
      GTEST_SKIP() << "ip netns does not work here: " << *failure;
    }
    ASSERT_NO_FATAL_FAILURE(ns.ip({"link", "set", "lo", "up"}));
  }

  AgentInNamespace ns;
};

TEST_F(SetupPageLAN, BothPanelsListTheInterfacesAddressesInOrderWithHTTPSURLs) {
  // The loopback interface contributes nothing, not even an address outside 127.0.0.0/8.
  ASSERT_NO_FATAL_FAILURE(ns.ip({"addr", "add", "10.9.9.9/32", "dev", "lo"}));
  // The Ethernet-like interface comes first, with a loopback-range and an IPv6 address that
  // are never listed.
  ASSERT_NO_FATAL_FAILURE(ns.addInterface("eth-lan", true));
  ASSERT_NO_FATAL_FAILURE(ns.ip({"addr", "add", "127.1.2.3/8", "dev", "eth-lan"}));
  ASSERT_NO_FATAL_FAILURE(ns.ip({"addr", "add", "10.0.0.5/24", "dev", "eth-lan"}));
  ASSERT_NO_FATAL_FAILURE(ns.ip({"addr", "add", "fd00:5::5/64", "dev", "eth-lan", "nodad"}));
  // The Wi-Fi-like interface second, repeating the first address, which stays in first place.
  ASSERT_NO_FATAL_FAILURE(ns.addInterface("wlan-lan", true));
  ASSERT_NO_FATAL_FAILURE(ns.ip({"addr", "add", "192.168.1.23/24", "dev", "wlan-lan"}));
  ASSERT_NO_FATAL_FAILURE(ns.ip({"addr", "add", "10.0.0.5/32", "dev", "wlan-lan"}));
  // An interface that is down contributes nothing.
  ASSERT_NO_FATAL_FAILURE(ns.addInterface("down-lan", false));
  ASSERT_NO_FATAL_FAILURE(ns.ip({"addr", "add", "172.16.5.5/24", "dev", "down-lan"}));

  // Plain HTTP on all interfaces: the page still names HTTPS URLs only.
  ASSERT_NO_FATAL_FAILURE(ns.startAgent({"-no-tls", "-bind", "0.0.0.0", "-port", std::to_string(kPort), "-tls-dir",
                                         (ns.dir() / "certs").string()}));
  const testsupport::CommandOutput fetched = ns.curl({fmt::format("http://127.0.0.1:{}/setup", kPort)});
  ASSERT_EQ(fetched.status, 0) << fetched.out;
  const std::string& page = fetched.out;

  const std::string list = "\n<ul>" + lanItem(fmt::format("https://10.0.0.5:{}", kPort)) +
                           lanItem(fmt::format("https://192.168.1.23:{}", kPort)) + "</ul>\n";
  const auto zhPanel = page.find("<div id=\"panel-zh\"");
  ASSERT_NE(zhPanel, std::string::npos) << page;
  EXPECT_EQ(count(page.substr(0, zhPanel), list), 1U) << page;
  EXPECT_EQ(count(page.substr(zhPanel), list), 1U) << page;
  EXPECT_EQ(count(page, "<li><code>"), 4U) << "only the two LAN addresses, in each panel";
  EXPECT_EQ(count(page, fmt::format("<code>https://127.0.0.1:{}</code>", kPort)), 4U);
  EXPECT_EQ(count(page, "http://"), 0U);
  EXPECT_EQ(count(page, "listens on this PC only"), 0U);
}

// The agent's log lines without their date and time.
std::vector<std::string> logMessages(const std::string& log) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    // "2026/12/15 16:09:28 message"
    lines.push_back(line.size() > 20 ? line.substr(20) : line);
  }
  return lines;
}

// Linux reports an IPv4 address that carries an alias label under the label's name ("v0:1");
// it still belongs to its interface, in the place the system gives it there.
TEST_F(SetupPageLAN, AnAddressWithAnAliasLabelKeepsItsPlaceInItsInterface) {
  ASSERT_NO_FATAL_FAILURE(ns.addInterface("v0", true));
  ASSERT_NO_FATAL_FAILURE(ns.ip({"addr", "add", "192.168.5.4/24", "dev", "v0"}));
  ASSERT_NO_FATAL_FAILURE(ns.ip({"addr", "add", "192.168.5.5/24", "dev", "v0", "label", "v0:1"}));
  ASSERT_NO_FATAL_FAILURE(ns.ip({"addr", "add", "192.168.5.6/24", "dev", "v0"}));
  ASSERT_NO_FATAL_FAILURE(ns.addInterface("w0", true));
  ASSERT_NO_FATAL_FAILURE(ns.ip({"addr", "add", "10.7.7.7/24", "dev", "w0"}));

  const std::string certs = (ns.dir() / "certs").string();
  ASSERT_NO_FATAL_FAILURE(ns.startAgent({"-bind", "0.0.0.0", "-port", std::to_string(kPort), "-tls-dir", certs},
                                        fmt::format("https://127.0.0.1:{}/health", kPort),
                                        {"--cacert", certs + "/ca.pem"}));
  const std::vector<std::string> addresses{"192.168.5.4", "192.168.5.5", "192.168.5.6", "10.7.7.7"};

  // The log lines.
  std::vector<std::string> logged;
  for (const std::string& line : logMessages(ns.log())) {
    if (line.starts_with("[brelin-print] LAN bridge: ")) {
      logged.push_back(line);
    }
  }
  std::vector<std::string> wantLogged;
  std::string list = "\n<ul>";
  for (const std::string& address : addresses) {
    const std::string url = fmt::format("https://{}:{}", address, kPort);
    wantLogged.push_back(fmt::format(
        "[brelin-print] LAN bridge: {0} (iPad/other devices must install CA from {0}/ca.pem)", url));
    list += lanItem(url);
  }
  list += "</ul>\n";
  EXPECT_EQ(logged, wantLogged) << ns.log();

  // The setup page, in both panels.
  const testsupport::CommandOutput fetched =
      ns.curl({"--cacert", certs + "/ca.pem", fmt::format("https://127.0.0.1:{}/setup", kPort)});
  ASSERT_EQ(fetched.status, 0) << fetched.out;
  EXPECT_EQ(count(fetched.out, list), 2U) << fetched.out;

  // The certificate's names.
  const testsupport::CommandOutput text = run({"openssl", "x509", "-in", certs + "/cert.pem", "-noout", "-ext",
                                        "subjectAltName"});
  ASSERT_EQ(text.status, 0) << text.out;
  EXPECT_NE(text.out.find("IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1, IP Address:192.168.5.4, "
                             "IP Address:192.168.5.5, IP Address:192.168.5.6, IP Address:10.7.7.7"),
            std::string::npos)
      << text.out;
}

// With one LAN address as -bind the agent is reached under it: the certificate names it, and
// the logged URLs and the setup page do too.
TEST_F(SetupPageLAN, ABoundLANAddressIsNamedInTheCertificateTheLogAndThePage) {
  ASSERT_NO_FATAL_FAILURE(ns.addInterface("eth-lan", true));
  ASSERT_NO_FATAL_FAILURE(ns.ip({"addr", "add", "10.0.0.5/24", "dev", "eth-lan"}));
  ASSERT_NO_FATAL_FAILURE(ns.ip({"addr", "add", "192.168.1.23/24", "dev", "eth-lan"}));

  const std::string certs = (ns.dir() / "certs").string();
  const std::string url = fmt::format("https://192.168.1.23:{}", kPort);
  ASSERT_NO_FATAL_FAILURE(ns.startAgent({"-bind", "192.168.1.23", "-port", std::to_string(kPort), "-tls-dir", certs},
                                        url + "/health", {"--cacert", certs + "/ca.pem"}));
  const std::vector<std::string> lines = logMessages(ns.log());
  ASSERT_GE(lines.size(), 6U) << ns.log();
  EXPECT_TRUE(lines[1].ends_with(" listening on " + url)) << lines[1];
  EXPECT_EQ(lines[2], fmt::format("[brelin-print] LAN bridge: {0} (iPad/other devices must install CA from {0}/ca.pem)",
                                  url));
  EXPECT_EQ(lines[5], "[brelin-print] setup guide: " + url + "/setup");
  // Nothing listens on the other addresses.
  EXPECT_NE(ns.curl({"-k", fmt::format("https://127.0.0.1:{}/health", kPort)}).status, 0);
  EXPECT_NE(ns.curl({"-k", fmt::format("https://10.0.0.5:{}/health", kPort)}).status, 0);

  const testsupport::CommandOutput page = ns.curl({"--cacert", certs + "/ca.pem", url + "/setup"});
  ASSERT_EQ(page.status, 0) << page.out;
  EXPECT_EQ(count(page.out, "\n<ul>" + lanItem(url) + "</ul>\n"), 2U) << page.out;
  EXPECT_EQ(count(page.out, fmt::format("<code>{}</code>", url)), 6U) << "four primary URLs and a LAN item a panel";
  EXPECT_EQ(count(page.out, "://127.0.0.1"), 0U);
}

}  // namespace
