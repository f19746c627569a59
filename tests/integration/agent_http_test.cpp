// The real agent over plain HTTP/1.1: exact answers, connection handling and the process's
// own start-up lines and exit statuses.

#include "agent_process.hpp"
#include "agent_version.hpp"
#include "print_job.hpp"
#include "printer_sink.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

namespace agenttest {
namespace {
using namespace std::chrono_literals;

constexpr const char* kHealthBody =
    "{\"code\":1,\"data\":{\"name\":\"brelin-print\",\"ok\":true,\"platform\":\"" AGENT_PLATFORM
    "\",\"version\":\"" AGENT_VERSION "\"},\"message\":\"OK\"}\n";

// One plain-HTTP agent on a free port for the whole suite.
class PlainAgent : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new TempDir();
    port_ = freePort();
    agent_ = new AgentProcess({"-no-tls", "-port", std::to_string(port_), "-tls-dir", home_->path() + "/certs"},
                              {{"HOME", home_->path()}});
    ASSERT_TRUE(agent_->waitListening(port_)) << agent_->stderrText();
  }
  static void TearDownTestSuite() {
    delete agent_;
    delete home_;
  }

  static std::string exchange(const std::string& request) {
    RawClient client(port_);
    client.send(request);
    return client.readResponse();
  }

  static void expectCORS(const HTTPResponse& res, const std::string& allowHeaders = "Content-Type") {
    EXPECT_EQ(res.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(res.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
    EXPECT_EQ(res.header("Access-Control-Max-Age"), "86400");
    EXPECT_EQ(res.header("Access-Control-Allow-Private-Network"), "true");
    EXPECT_EQ(res.header("Access-Control-Allow-Headers"), allowHeaders);
  }

  static inline TempDir* home_ = nullptr;
  static inline AgentProcess* agent_ = nullptr;
  static inline int port_ = 0;
};

TEST_F(PlainAgent, HealthAnswersExactBytes) {
  const HTTPResponse res = parseResponse(exchange("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, kHealthBody);
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  EXPECT_EQ(res.header("Content-Length"), std::to_string(std::string(kHealthBody).size()));
  EXPECT_TRUE(res.header("Date").has_value());
  expectCORS(res);
}

TEST_F(PlainAgent, CurlSeesTheSameAnswer) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port_);
  const CommandOutput out = runCommand({"curl", "-sS", url + "/health?x=1"});
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.out, kHealthBody);
}

TEST_F(PlainAgent, ErrorAnswers) {
  struct Case {
    std::string request;
    int status;
    std::string body;
    std::string contentType;
  };
  const Case cases[] = {
      {"GET /nope HTTP/1.1\r\nHost: x\r\n\r\n", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"GET /health/ HTTP/1.1\r\nHost: x\r\n\r\n", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405,
       "{\"code\":0,\"message\":\"method not allowed\"}\n", "application/json"},
      {"get /health HTTP/1.1\r\nHost: x\r\n\r\n", 405, "{\"code\":0,\"message\":\"method not allowed\"}\n",
       "application/json"},
      {"GET /print HTTP/1.1\r\nHost: x\r\n\r\n", 405, "{\"code\":0,\"message\":\"method not allowed\"}\n",
       "application/json"},
      {"POST /print/job?id=Q-1 HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405,
       "{\"code\":0,\"message\":\"method not allowed\"}\n", "application/json"},
      {"GET /print/job HTTP/1.1\r\nHost: x\r\n\r\n", 400, "{\"code\":0,\"message\":\"id required\"}\n",
       "application/json"},
      {"GET /print/job?id=%20 HTTP/1.1\r\nHost: x\r\n\r\n", 400, "{\"code\":0,\"message\":\"id required\"}\n",
       "application/json"},
      {"GET /printer/status HTTP/1.1\r\nHost: x\r\n\r\n", 405,
       "{\"code\":0,\"message\":\"method not allowed\"}\n", "application/json"},
      {"POST /printer/status HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\n[", 400,
       "{\"code\":0,\"message\":\"invalid json\"}\n", "application/json"},
      {"POST /printer/status HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n{\"conn_type\":\" USB \",\"printer_name\":\" \"}",
       400, "{\"code\":0,\"message\":\"printer_name required for USB printer\"}\n", "application/json"},
  };
  for (const auto& c : cases) {
    const HTTPResponse res = parseResponse(exchange(c.request));
    EXPECT_EQ(res.status, c.status) << c.request;
    EXPECT_EQ(res.body, c.body) << c.request;
    EXPECT_EQ(res.header("Content-Type"), c.contentType) << c.request;
    expectCORS(res);
  }
}

TEST_F(PlainAgent, HeadGets405WithoutBody) {
  RawClient client(port_);
  client.send("HEAD /health HTTP/1.1\r\nHost: x\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string all = client.readAll();
  // The HEAD answer announces the envelope's length but carries no body: the next bytes
  // are the GET answer's status line.
  const auto second = all.find("HTTP/1.1 200 OK");
  ASSERT_NE(second, std::string::npos) << all;
  const HTTPResponse head = parseResponse(all.substr(0, second));
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(head.header("Content-Length"), "42");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(parseResponse(all.substr(second)).body, kHealthBody);
}

TEST_F(PlainAgent, PreflightsAnswer204WithCORS) {
  for (const std::string path : {"/print", "/not-registered"}) {
    const HTTPResponse plain = parseResponse(exchange("OPTIONS " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(plain.status, 204) << path;
    EXPECT_EQ(plain.body, "");
    EXPECT_FALSE(plain.header("Content-Length").has_value());
    expectCORS(plain);
    const HTTPResponse asked = parseResponse(exchange("OPTIONS " + path +
                                                      " HTTP/1.1\r\nHost: x\r\nOrigin: https://pos.example\r\n"
                                                      "Access-Control-Request-Method: POST\r\n"
                                                      "Access-Control-Request-Headers: content-type, x-pos-id\r\n\r\n"));
    EXPECT_EQ(asked.status, 204);
    expectCORS(asked, "content-type, x-pos-id");
  }
}

TEST_F(PlainAgent, UncleanPathRedirectsKeepingTheQuery) {
  const HTTPResponse res = parseResponse(exchange("GET //health/./?x=1&y=2 HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(res.status, 301);
  EXPECT_EQ(res.header("Location"), "/health/?x=1&y=2");
  expectCORS(res);
  const HTTPResponse res2 = parseResponse(exchange("GET /x/../health?x=1 HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(res2.status, 301);
  EXPECT_EQ(res2.header("Location"), "/health?x=1");
}

TEST_F(PlainAgent, KeepAliveReusesTheConnection) {
  RawClient client(port_);
  for (int i = 0; i < 3; ++i) {
    client.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    const HTTPResponse res = parseResponse(client.readResponse());
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, kHealthBody);
  }
}

TEST_F(PlainAgent, PipelinedRequestsAreAnsweredInOrder) {
  RawClient client(port_);
  client.send(
      "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(parseResponse(client.readResponse()).status, 404);
  EXPECT_EQ(parseResponse(client.readResponse()).body, kHealthBody);
  EXPECT_EQ(parseResponse(client.readResponse()).status, 405);
}

TEST_F(PlainAgent, RequestsPipelinedBehindALargePrintKeepTheirBytes) {
  // A body of some megabytes is read through a larger buffer that is given back afterwards;
  // the requests sent right behind it, already read into that buffer, must survive that.
  PrinterSink printer;
  std::string big(3U << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>((i * 7) & 0xFF);
  }
  const auto post = [](const std::string& body) {
    return "POST /print HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  RawClient client(port_);
  client.send(post(printBody(printer.port(), big)) + post(printBody(printer.port(), "small job\n")) +
              "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string printed = "{\"code\":1,\"data\":{\"printed\":true},\"message\":\"OK\"}\n";
  EXPECT_EQ(parseResponse(client.readResponse(30s)).body, printed);
  EXPECT_EQ(parseResponse(client.readResponse(30s)).body, printed);
  EXPECT_EQ(parseResponse(client.readResponse(30s)).body, kHealthBody);
  // The printer finishes reading the small job first, or the large one.
  std::vector<std::string> jobs = printer.waitJobs(2);
  ASSERT_EQ(jobs.size(), 2U);
  if (jobs[0].size() > jobs[1].size()) {
    std::swap(jobs[0], jobs[1]);
  }
  EXPECT_TRUE(jobs[0] == "small job\n") << "the small job arrived with " << jobs[0].size() << " bytes";
  EXPECT_TRUE(jobs[1] == big) << "the large job arrived with " << jobs[1].size() << " bytes";
}

TEST_F(PlainAgent, HTTP10ClosesAfterTheAnswer) {
  RawClient client(port_);
  client.send("GET /health HTTP/1.0\r\n\r\n");
  const std::string all = client.readAll(5s);
  EXPECT_TRUE(all.starts_with("HTTP/1.0 200 OK\r\n")) << all;
  EXPECT_EQ(parseResponse(all).body, kHealthBody);
}

TEST_F(PlainAgent, ChunkedBodyWithExpectContinue) {
  RawClient client(port_);
  client.send("POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(client.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  client.send("5\r\nhello\r\n0\r\n\r\n");
  EXPECT_EQ(parseResponse(client.readResponse()).status, 405);
  // The connection stays usable.
  client.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(parseResponse(client.readResponse()).status, 200);
}

TEST_F(PlainAgent, CurlPostWithExpectContinue) {
  TempDir dir;
  const std::string file = dir.path() + "/body";
  {
    std::ofstream(file) << std::string(2 << 20, 'A');
  }
  const CommandOutput out = runCommand({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                                        "Expect: 100-continue", "--data-binary", "@" + file,
                                        "http://127.0.0.1:" + std::to_string(port_) + "/health"});
  EXPECT_EQ(out.out, "405");
}

TEST_F(PlainAgent, OversizedBodyGets413) {
  RawClient client(port_);
  client.send("POST /print HTTP/1.1\r\nHost: x\r\nContent-Length: 67108865\r\n\r\n");
  const HTTPResponse res = parseResponse(client.readResponse());
  EXPECT_EQ(res.status, 413);
  EXPECT_EQ(res.body, "{\"code\":0,\"message\":\"request body too large\"}\n");
  expectCORS(res);
  EXPECT_EQ(client.readAll(5s), "");  // and the connection is closed
}

TEST_F(PlainAgent, MalformedRequestsGet400) {
  for (const std::string request : {"GARBAGE\r\n\r\n", "GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: x\r\n\r\n",
                                    "GET health HTTP/1.1\r\nHost: x\r\n\r\n", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n"}) {
    RawClient client(port_);
    client.send(request);
    const std::string all = client.readAll(5s);
    EXPECT_TRUE(all.starts_with("HTTP/1.1 400 Bad Request\r\n")) << request << all;
  }
}

TEST_F(PlainAgent, OversizedHeadersGet431) {
  RawClient client(port_);
  client.send("GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 << 10, 'a') + "\r\n\r\n");
  EXPECT_TRUE(client.readAll(5s).starts_with("HTTP/1.1 431 ")) << "no 431";
}

TEST_F(PlainAgent, ATrickledRequestDoesNotDelayOthers) {
  RawClient slow(port_);
  const std::string request = "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n";
  slow.send(request.substr(0, 10));
  std::thread trickle([&] {
    for (std::size_t i = 10; i < request.size(); ++i) {
      slow.send(request.substr(i, 1));
      std::this_thread::sleep_for(50ms);
    }
  });
  // While the slow request is still arriving, /health on another connection answers.
  const HTTPResponse res = parseResponse(exchange("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(res.status, 200);
  trickle.join();
  slow.send(std::string(40, 'x'));
  EXPECT_EQ(parseResponse(slow.readResponse()).status, 405);
}

TEST_F(PlainAgent, StartUpLinesNameThePlainURL) {
  const auto lines = agent_->logMessages();
  ASSERT_GE(lines.size(), 3U) << agent_->stderrText();
  EXPECT_TRUE(lines[0].starts_with("[brelin-print] starting v" AGENT_VERSION " args=[\"print-agent\" \"-no-tls\" \"-port\" \"" +
                                   std::to_string(port_) + "\" \"-tls-dir\" \""))
      << lines[0];
  EXPECT_EQ(lines[1], "[brelin-print] v" AGENT_VERSION " listening on http://127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(lines[2], "[brelin-print] warning: plain HTTP cannot be used from HTTPS POS pages (mixed content)");
  // The certificate files are prepared also for plain HTTP.
  for (const char* name : {"ca.pem", "ca-key.pem", "cert.pem", "key.pem"}) {
    EXPECT_TRUE(std::filesystem::exists(home_->path() + "/certs/" + name)) << name;
  }
  // Every log line carries the local date and time.
  const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[brelin-print\] )");
  std::istringstream in(agent_->stderrText());
  std::string line;
  while (std::getline(in, line)) {
    EXPECT_TRUE(std::regex_search(line, prefix)) << line;
  }
}

// Runs the agent to its end and returns its exit status.
struct AgentRun {
  int status;
  std::string out;
  std::string err;
  std::vector<std::string> log;
};

AgentRun runAgent(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
             const std::string& argv0 = "print-agent") {
  AgentProcess agent(args, env, argv0);
  const auto status = agent.waitExit();
  return {status.value_or(-1), agent.stdoutText(), agent.stderrText(), agent.logMessages()};
}

TEST(AgentCommandLine, VersionPrintsLogsAndTouchesNothing) {
  TempDir home;
  const std::string certDir = home.path() + "/certs";
  const AgentRun run = runAgent({"-version", "-port", "1", "-tls-dir", certDir, "-no-tls"}, {{"HOME", home.path()}});
  EXPECT_EQ(run.status, 0);
  const std::string line = std::string("brelin-print " AGENT_VERSION " (") + AGENT_PLATFORM + ")";
  EXPECT_EQ(run.out, line + "\n");
  ASSERT_EQ(run.log.size(), 1U) << run.err;
  EXPECT_EQ(run.log[0], "[brelin-print] " + line);
  EXPECT_FALSE(std::filesystem::exists(certDir));
}

TEST(AgentCommandLine, HelpAndErrorsGoToStandardErrorWithoutDate) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string firstLine;
  };
  const Case cases[] = {
      {{"-h"}, 0, "Usage of ./print-agent:"},
      {{"--help"}, 0, "Usage of ./print-agent:"},
      {{"-verbose"}, 2, "flag provided but not defined: -verbose"},
      {{"-version", "-verbose"}, 2, "flag provided but not defined: -verbose"},
      {{"-port", "x"}, 2, "invalid value \"x\" for flag -port: parse error"},
      {{"-port"}, 2, "flag needs an argument: -port"},
  };
  for (const auto& c : cases) {
    const AgentRun run = runAgent(c.args, {}, "./print-agent");
    EXPECT_EQ(run.status, c.status) << c.firstLine;
    EXPECT_TRUE(run.err.starts_with(c.firstLine + "\n")) << run.err;
    EXPECT_NE(run.err.find("  -tls-san string\n"), std::string::npos);
    EXPECT_EQ(run.out, "");
  }
}

TEST(AgentCommandLine, BusyPortEndsWithTheFatalLine) {
  TempDir home;
  const int port = freePort();
  AgentProcess first({"-no-tls", "-port", std::to_string(port), "-tls-dir", home.path()}, {{"HOME", home.path()}});
  ASSERT_TRUE(first.waitListening(port)) << first.stderrText();
  const AgentRun run = runAgent({"-no-tls", "-port", std::to_string(port), "-tls-dir", home.path()}, {{"HOME", home.path()}});
  EXPECT_EQ(run.status, 1);
  ASSERT_EQ(run.log.size(), 4U) << run.err;
  EXPECT_EQ(run.log[1], "[brelin-print] v" AGENT_VERSION " listening on http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(run.log[3], "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: Address already in use");
}

TEST(AgentCommandLine, PositionalArgumentStopsParsing) {
  // "extra" stops parsing, so -no-tls is ignored and the agent would serve HTTPS; a busy
  // port makes it end right after its listening lines.
  TempDir home;
  const int port = freePort();
  AgentProcess first({"-no-tls", "-port", std::to_string(port), "-tls-dir", home.path()}, {{"HOME", home.path()}});
  ASSERT_TRUE(first.waitListening(port));
  const AgentRun run = runAgent({"-port", std::to_string(port), "-tls-dir", home.path(), "extra", "-no-tls"},
                           {{"HOME", home.path()}});
  EXPECT_EQ(run.status, 1);
  ASSERT_GE(run.log.size(), 2U) << run.err;
  EXPECT_EQ(run.log[1], "[brelin-print] v" AGENT_VERSION " listening on https://127.0.0.1:" + std::to_string(port));
}

TEST(AgentCommandLine, BindAllInterfacesLogsOneLANLinePerAddress) {
  TempDir home;
  const int port = freePort();
  AgentProcess agent({"-no-tls", "-bind", "0.0.0.0", "-port", std::to_string(port), "-tls-dir", home.path()},
                     {{"HOME", home.path()}});
  ASSERT_TRUE(agent.waitListening(port)) << agent.stderrText();
  std::vector<std::string> lanLines;
  for (const auto& line : agent.logMessages()) {
    if (line.starts_with("[brelin-print] LAN bridge: ")) {
      lanLines.push_back(line);
    }
  }
  const std::regex pattern(R"(\[brelin-print\] LAN bridge: (http://[0-9.]+:\d+) \(iPad/other devices must install CA from (http://[0-9.]+:\d+)/ca\.pem\))");
  for (const auto& line : lanLines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, pattern)) << line;
    EXPECT_EQ(m[1], m[2]);
    EXPECT_TRUE(m[1].str().ends_with(":" + std::to_string(port)));
    EXPECT_EQ(m[1].str().find("http://127."), std::string::npos);
  }
}

}  // namespace
}  // namespace agenttest
