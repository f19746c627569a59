// Who may use the real agent, and what it shows the person on the phone: the origin allow-list
// and the Host check through curl, and the status view after good and failed prints.
#include "support/agent_process.hpp"
#include "support/command.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"
#include "support/loopback_printer.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>

namespace agenttest {
namespace {

using testsupport::AgentProcess;
using testsupport::CommandOutput;
using testsupport::freePort;
using testsupport::runCommand;
using testsupport::TempDir;
using testsupport::LoopbackPrinter;

// One curl exchange: status, response headers by lower-case name, body.
struct Exchange {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;

  [[nodiscard]] bool has(const std::string& name) const { return headers.contains(name); }
};

// An agent over HTTPS with its own HOME and certificate directory, started for the test.
class Agent {
 public:
  // A port taken by another process before the agent binds it is replaced by another.
  explicit Agent(std::vector<std::string> extra = {}) {
    testsupport::StartedAgent started = testsupport::startOnFreePort(
        [&](int port) {
          std::vector<std::string> args = {"-port", std::to_string(port), "-tls-dir", home_.path() + "/certs",
                                           "-allow-port", testsupport::kLoopbackPrinterPorts};
          args.insert(args.end(), extra.begin(), extra.end());
          return args;
        },
        {{"HOME", home_.path()}});
    port_ = started.port;
    process_ = std::move(started.agent);
    EXPECT_TRUE(started.listening) << process_->stderrText();
  }

  // curl ARGS... PATH, trusting the agent's CA; headers as extra "-H" arguments.
  Exchange curl(const std::string& path, std::vector<std::string> args = {}) const {
    const std::string headers = home_.path() + "/headers.txt";
    std::vector<std::string> argv = {"curl", "-sS", "--cacert", home_.path() + "/certs/ca.pem", "-D", headers,
                                     "--connect-to", "::127.0.0.1:" + std::to_string(port_)};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(path.starts_with("https://") ? path : "https://127.0.0.1:" + std::to_string(port_) + path);
    const CommandOutput out = runCommand(argv);
    Exchange e;
    e.body = out.out;
    std::istringstream lines(testsupport::readFile(headers));
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      if (line.starts_with("HTTP/")) {
        e.status = std::stoi(line.substr(line.find(' ') + 1, 3));
        e.headers.clear();
        continue;
      }
      const auto colon = line.find(':');
      if (colon == std::string::npos) {
        continue;
      }
      std::string name = line.substr(0, colon);
      std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      e.headers[name] = line.substr(colon + 2);
    }
    return e;
  }

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] const AgentProcess& process() const { return *process_; }

 private:
  TempDir home_;
  int port_ = 0;
  std::unique_ptr<AgentProcess> process_;
};

std::string printBody(int port, const std::string& dataBase64, const std::string& extra = "") {
  return R"({"address":"127.0.0.1","port":)" + std::to_string(port) + R"(,"data_base64":")" + dataBase64 + "\"" +
         extra + "}";
}

TEST(AllowOriginAgent, OnlyListedOriginsReachTheRoutesAndThePrinter) {
  const Agent agent({"-allow-origin", "https://pos.example.com, https://*.shop.example"});
  LoopbackPrinter printer;
  const std::string job = printBody(printer.port(), "aGVsbG8K");  // "hello\n"

  for (const std::string origin : {"https://pos.example.com", "https://till-2.shop.example"}) {
    const Exchange ok = agent.curl("/health", {"-H", "Origin: " + origin});
    EXPECT_EQ(ok.status, 200) << origin;
    EXPECT_EQ(ok.headers.at("access-control-allow-origin"), origin);
    EXPECT_EQ(ok.headers.at("vary"), "Origin");
  }
  const Exchange printed = agent.curl("/print", {"-H", "Origin: https://pos.example.com", "-H",
                                                 "Content-Type: text/plain", "--data-binary", job});
  EXPECT_EQ(printed.status, 200) << printed.body;
  EXPECT_EQ(printer.waitJobs(1), std::vector<std::string>{"hello\n"});

  // Another site: a plain text/plain post (no preflight), a GET and a preflight, all refused.
  for (const std::string origin : {"https://evil.example", "https://shop.example", "null"}) {
    const std::vector<std::vector<std::string>> requests = {
        {"-H", "Content-Type: text/plain", "--data-binary", job},
        {"-X", "OPTIONS", "-H", "Access-Control-Request-Method: POST"},
        {"-X", "GET"},
    };
    for (std::vector<std::string> request : requests) {
      request.insert(request.end(), {"-H", "Origin: " + origin});
      const Exchange refused = agent.curl("/print", request);
      EXPECT_EQ(refused.status, 403) << origin << " " << request[1] << " " << refused.body;
      EXPECT_FALSE(refused.has("access-control-allow-origin")) << origin;
      EXPECT_FALSE(refused.has("access-control-allow-private-network")) << origin;
    }
    EXPECT_EQ(agent.curl("/printers", {"-H", "Origin: " + origin}).status, 403);
    EXPECT_EQ(agent.curl("/setup", {"-H", "Origin: " + origin}).status, 403);
  }
  EXPECT_EQ(printer.accepted(), 1U) << "a refused request never reaches the printer";

  // No Origin (curl, native apps): served. A rebound DNS name in Host: 421.
  EXPECT_EQ(agent.curl("/health").status, 200);
  const Exchange setup = agent.curl("/setup");
  EXPECT_EQ(setup.status, 200);
  EXPECT_NE(setup.body.find("<li><code>https://*.shop.example</code></li>"), std::string::npos);
  EXPECT_EQ(agent.curl("/health", {"-H", "Host: localhost:" + std::to_string(agent.port())}).status, 200);
  const Exchange rebound = agent.curl("https://attacker.example:" + std::to_string(agent.port()) + "/health",
                                      {"--insecure"});
  EXPECT_EQ(rebound.status, 421) << rebound.body;
}

TEST(AllowOriginAgent, WithoutTheListEveryOriginIsServedAsBefore) {
  const Agent agent;
  LoopbackPrinter printer;
  const Exchange printed = agent.curl("/print", {"-H", "Origin: https://evil.example", "-H", "Content-Type: text/plain",
                                                 "--data-binary", printBody(printer.port(), "aGVsbG8K")});
  EXPECT_EQ(printed.status, 200);
  EXPECT_EQ(printed.headers.at("access-control-allow-origin"), "*");
  EXPECT_FALSE(printed.has("vary"));
  EXPECT_EQ(printer.waitJobs(1).size(), 1U);
}

TEST(PrintTargetAgent, AControlCharacterInTheTargetIsRefusedAndNothingIsSent) {
  const Agent agent;
  LoopbackPrinter printer;
  for (const auto& [extra, field] : std::vector<std::pair<std::string, std::string>>{
           {R"(,"printer_name":"Kitchen\u0000Bar","conn_type":"usb")", "printer_name"},
           {R"(,"address":"127.0.0.1\r\n[print] forged")", "address"},
           {R"(,"conn_type":"lan\u0007")", "conn_type"}}) {
    const Exchange refused = agent.curl("/print", {"--data-binary", printBody(printer.port(), "aGVsbG8K", extra)});
    EXPECT_EQ(refused.status, 400) << extra;
    EXPECT_EQ(refused.body, "{\"code\":0,\"message\":\"" + field + " must not contain control characters\"}\n");
  }
  EXPECT_EQ(printer.accepted(), 0U);
  EXPECT_EQ(agent.process().stderrText().find("forged"), std::string::npos);
}

TEST(StatusAgent, ShowsTheJobsNewestFirstWithoutTheirDataToThisComputerOnly) {
  const Agent agent;
  LoopbackPrinter printer;
  const int closed = freePort();
  // "STATUS-SECRET\n": the data must never show on the view.
  ASSERT_EQ(agent.curl("/print", {"--data-binary", printBody(printer.port(), "U1RBVFVTLVNFQ1JFVAo=")}).status, 200);
  ASSERT_EQ(agent.curl("/print", {"--data-binary", printBody(closed, "U1RBVFVTLVNFQ1JFVAo=")}).status, 400);

  const Exchange status = agent.curl("/status", {"-H", "Origin: https://pos.example.com"});
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_FALSE(status.has("access-control-allow-origin")) << "no other site's page may read it";
  EXPECT_EQ(status.body.find("STATUS-SECRET"), std::string::npos);
  EXPECT_EQ(status.body.find("U1RBVFVTLVNFQ1JFVAo"), std::string::npos);
  const std::string refusedJob = "\"target\":\"lan 127.0.0.1:" + std::to_string(closed) + "\"";
  const std::string printedJob = "\"target\":\"lan 127.0.0.1:" + std::to_string(printer.port()) + "\"";
  const auto newest = status.body.find(refusedJob);
  const auto older = status.body.find(printedJob);
  ASSERT_NE(newest, std::string::npos) << status.body;
  ASSERT_NE(older, std::string::npos) << status.body;
  EXPECT_LT(newest, older) << "newest first";
  EXPECT_NE(status.body.find("onnection refused"), std::string::npos) << status.body;
  EXPECT_NE(status.body.find(R"("bytes":14,"duration_ms":)"), std::string::npos) << status.body;

  const Exchange page = agent.curl("/status", {"-H", "Accept: text/html"});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.at("content-type"), "text/html; charset=utf-8");

  const Exchange rebound = agent.curl("https://attacker.example:" + std::to_string(agent.port()) + "/status",
                                      {"--insecure"});
  EXPECT_EQ(rebound.status, 421);
  EXPECT_EQ(rebound.body.find("\"jobs\""), std::string::npos);
  const Exchange preflight = agent.curl("/status", {"-X", "OPTIONS", "-H", "Origin: https://pos.example.com"});
  EXPECT_EQ(preflight.status, 405);
  EXPECT_FALSE(preflight.has("access-control-allow-origin"));
}

}  // namespace
}  // namespace agenttest
