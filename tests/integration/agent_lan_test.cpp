// Network printers through the real agent over HTTP: delivery confirmed by the printer's
// acknowledgements, jobs taking turns at each printer, the ESC/POS status route and the status
// check before a job, and request fields that cannot forge log lines. The printers are
// loopback ESC/POS printers (EscPosPrinter) that answer status requests and misbehave on demand.

#include "harness.hpp"
#include "print_job.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace agenttest {
namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string errorEnvelope(const std::string& message) { return R"({"code":0,"message":")" + message + "\"}\n"; }

std::string okEnvelope(const std::string& data) { return R"({"code":1,"data":)" + data + R"(,"message":"OK"})" "\n"; }

constexpr const char* kPrinted = "{\"code\":1,\"data\":{\"printed\":true},\"message\":\"OK\"}\n";

// The four status requests a status read sends, DLE EOT 1 to 4. The answers' members come in
// the order of their names, as every object the agent writes.
const std::string kStatusRequests = std::string("\x10\x04\x01\x10\x04\x02\x10\x04\x03\x10\x04\x04", 12);

std::string statusBody(int port) {
  return R"({"conn_type":"lan","address":"127.0.0.1","port":)" + std::to_string(port) + "}";
}

std::string checkedPrintBody(int port, const std::string& bytes) {
  std::string body = printBody(port, bytes);
  body.insert(1, R"("check_status":true,)");
  return body;
}

// A job whose bytes contain no DLE EOT, so the printer answers none of them.
std::string job(std::size_t size, char fill) { return std::string(size, fill); }

// ---- delivery confirmed ----

TEST(LanDelivery, APrinterThatSendsStatusBytesGetsTheWholeJob) {
  // Automatic status back: the printer reports its state (four bytes) as soon as it is connected.
  EscPosPrinter printer({.unsolicited = std::string("\x14\x00\x00\x0f", 4)});
  PlainHttpAgent served;
  const std::string receipt = job(200 * 1000, 'R');
  const HTTPResponse res = postJSON(served.port, "/print", printBody(printer.port(), receipt));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, kPrinted);
  const std::vector<std::string> jobs = printer.waitJobs(1);
  ASSERT_EQ(jobs.size(), 1U);
  EXPECT_EQ(jobs[0].size(), receipt.size());
  EXPECT_TRUE(jobs[0] == receipt);
  // What the printer said is kept for the log.
  EXPECT_TRUE(served.agent->waitForLog("[print] 127.0.0.1:" + std::to_string(printer.port()) +
                                       " sent 4 bytes: 14 00 00 0f"))
      << served.agent->stderrText();
}

TEST(LanDelivery, AnEarlyCloseOrAResetFailsTheJobWith400) {
  struct Case {
    const char* name;
    LoopbackPrinter::Options options;
    std::size_t size;
    std::set<std::string> expected;
  };
  const std::string reset = errorEnvelope("write: Connection reset by peer");
  const std::string brokenPipe = errorEnvelope("write: Broken pipe");
  const Case cases[] = {
      // Closing with the job's first bytes already in its buffer makes the close a reset.
      {"closes at once", {.mode = LoopbackPrinter::Mode::kCloseAfter}, 3000,
       {errorEnvelope("write: printer closed the connection after 0 of 3000 bytes"), reset}},
      // Its stack acknowledged the whole job before it read any: a reset is no clean end anyway.
      {"resets after 1000 bytes of 3000", {.mode = LoopbackPrinter::Mode::kResetAfter, .after = 1000}, 3000, {reset}},
      {"resets after 64 KiB of 2 MiB", {.mode = LoopbackPrinter::Mode::kResetAfter, .after = 64U << 10}, 2U << 20, {reset, brokenPipe}},
  };
  PlainHttpAgent served;
  for (const Case& c : cases) {
    EscPosPrinter printer(c.options);
    const HTTPResponse res = postJSON(served.port, "/print", printBody(printer.port(), job(c.size, 'x')));
    EXPECT_EQ(res.status, 400) << c.name;
    EXPECT_TRUE(c.expected.contains(res.body)) << c.name << ": " << res.body;
  }
  // The agent still prints afterwards.
  EscPosPrinter healthy;
  EXPECT_EQ(postJSON(served.port, "/print", printBody(healthy.port(), "after\n")).body, kPrinted);
  EXPECT_EQ(healthy.waitJobs(1), std::vector<std::string>{"after\n"});
}

// ---- one job at a time per printer ----

// Sends the jobs one after another, each once the agent has logged the one before, so their
// order of arrival is known; then reads every answer.
std::vector<HTTPResponse> sendInOrder(const PlainHttpAgent& served, int printerPort, const std::vector<std::string>& jobs) {
  std::vector<std::unique_ptr<RawClient>> clients;
  for (const std::string& bytes : jobs) {
    const std::string body = printBody(printerPort, bytes);
    clients.push_back(std::make_unique<RawClient>(served.port));
    clients.back()->send("POST /print HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\n\r\n" + body);
    EXPECT_TRUE(served.agent->waitForLog("bytes=" + std::to_string(bytes.size()) + "\n", 10s));
  }
  std::vector<HTTPResponse> answers;
  for (auto& client : clients) {
    answers.push_back(parseResponse(client->readResponse(40s)));
  }
  return answers;
}

TEST(LanQueue, JobsForAOneConnectionPrinterArriveWholeAndInOrderWhileAnotherPrinterPrints) {
  PlainHttpAgent served;
  for (const std::size_t count : {2U, 20U}) {
    EscPosPrinter single({.oneConnection = true});
    EscPosPrinter other;
    // Sizes differ so each job's log line is its own; large enough to take a while each.
    std::vector<std::string> jobs;
    for (std::size_t i = 0; i < count; ++i) {
      jobs.push_back(job(100000 + count * 100 + i, static_cast<char>('a' + i)));
    }
    auto otherJobs = std::async(std::launch::async, [&] {
      std::vector<HTTPResponse> answers;
      for (int i = 0; i < 5; ++i) {
        answers.push_back(postJSON(served.port, "/print", printBody(other.port(), "other " + std::to_string(i) + "\n")));
      }
      return answers;
    });
    const std::vector<HTTPResponse> answers = sendInOrder(served, single.port(), jobs);
    for (const HTTPResponse& answer : answers) {
      EXPECT_EQ(answer.body, kPrinted) << count;
    }
    EXPECT_EQ(single.waitJobs(count), jobs) << count;
    EXPECT_EQ(single.refused(), 0U) << count;
    EXPECT_EQ(single.mostAtOnce(), 1U) << count;
    for (const HTTPResponse& answer : otherJobs.get()) {
      EXPECT_EQ(answer.body, kPrinted);
    }
    EXPECT_EQ(other.waitJobs(5).size(), 5U);
  }
}

TEST(LanQueue, AJobThatWaitsTooLongIsAnswered503AndNeverSentWhileOtherPrintersPrint) {
  PlainHttpAgent served(std::map<std::string, std::string>{{"PRINT_AGENT_TEST_QUEUE_WAIT_MS", "1000"}});
  // A jammed printer: it takes the connection and never reads, so a large job holds its turn
  // until the write limit.
  LoopbackPrinter jammed(LoopbackPrinter::Mode::kNeverRead);
  EscPosPrinter healthy;
  auto stuck = std::async(std::launch::async,
                          [&] { return postJSON(served.port, "/print", printBody(jammed.port(), job(8U << 20, 'j'))); });
  ASSERT_TRUE(served.agent->waitForLog("bytes=" + std::to_string(8U << 20) + "\n", 10s));
  while (jammed.accepted() == 0) {
    std::this_thread::sleep_for(10ms);
  }

  const auto started = Clock::now();
  const HTTPResponse waited = postJSON(served.port, "/print", printBody(jammed.port(), "late\n"));
  EXPECT_EQ(waited.status, 503);
  EXPECT_EQ(waited.body, errorEnvelope("printer busy: 1 jobs ahead"));
  EXPECT_GE(Clock::now() - started, 900ms);

  // Another printer is not held up by the jammed one.
  EXPECT_EQ(postJSON(served.port, "/print", printBody(healthy.port(), "fine\n")).body, kPrinted);
  EXPECT_EQ(healthy.waitJobs(1), std::vector<std::string>{"fine\n"});

  const HTTPResponse first = stuck.get();
  EXPECT_EQ(first.status, 400);
  EXPECT_EQ(first.body, errorEnvelope("write: Connection timed out"));
  // The job answered 503 was never sent: the jammed printer saw one connection only.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(jammed.accepted(), 1U);
}

// ---- printer status ----

struct StatusCase {
  PrinterState state;
  std::string json;     // the status object
  std::string refusal;  // the 409 message of a checked print; empty when it prints
};

const StatusCase kStatusCases[] = {
    {PrinterState::kReady,
     R"({"cover_open":false,"drawer_pin3":"low","error":false,"feed_button":false,"online":true,"paper":"ok","raw":"12 12 12 12"})",
     ""},
    {PrinterState::kCoverOpen,
     R"({"cover_open":true,"drawer_pin3":"low","error":false,"feed_button":false,"online":false,"paper":"ok","raw":"1a 16 12 12"})",
     "printer not ready: cover open"},
    {PrinterState::kPaperNearEnd,
     R"({"cover_open":false,"drawer_pin3":"low","error":false,"feed_button":false,"online":true,"paper":"near_end","raw":"12 12 12 1e"})",
     ""},
    {PrinterState::kPaperOut,
     R"({"cover_open":false,"drawer_pin3":"low","error":false,"feed_button":false,"online":false,"paper":"out","raw":"1a 32 12 7e"})",
     "printer not ready: paper out"},
    {PrinterState::kError,
     R"({"cover_open":false,"drawer_pin3":"low","error":true,"feed_button":false,"online":false,"paper":"ok","raw":"1a 52 1a 12"})",
     "printer not ready: offline"},
};

TEST(PrinterStatus, ReportsEveryStateOfAnEscPosPrinter) {
  PlainHttpAgent served;
  EscPosPrinter printer;
  for (const StatusCase& c : kStatusCases) {
    printer.setState(c.state);
    const HTTPResponse res = postJSON(served.port, "/printer/status", statusBody(printer.port()));
    EXPECT_EQ(res.status, 200) << c.json;
    EXPECT_EQ(res.body, okEnvelope(c.json));
    EXPECT_EQ(res.header("Access-Control-Allow-Origin"), "*");
  }
  // Each status read was one connection carrying the four requests and nothing else.
  const std::vector<std::string> connections = printer.waitJobs(std::size(kStatusCases));
  ASSERT_EQ(connections.size(), std::size(kStatusCases));
  for (const std::string& sent : connections) {
    EXPECT_EQ(sent, kStatusRequests);
  }
}

TEST(PrinterStatus, AnswersSilentUnreachableAndMalformedTargets) {
  PlainHttpAgent served;
  LoopbackPrinter silent;  // answers no status request
  const auto started = Clock::now();
  EXPECT_EQ(postJSON(served.port, "/printer/status", statusBody(silent.port())).body, okEnvelope(R"({"supported":false})"));
  const auto waited = Clock::now() - started;
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 10s);

  const int closed = freePort();
  const HTTPResponse unreachable = postJSON(served.port, "/printer/status", statusBody(closed));
  EXPECT_EQ(unreachable.status, 400);
  EXPECT_EQ(unreachable.body, errorEnvelope("connect 127.0.0.1:" + std::to_string(closed) + ": Connection refused"));

  EXPECT_EQ(postJSON(served.port, "/printer/status", "{").body, errorEnvelope("invalid json"));
  EXPECT_EQ(postJSON(served.port, "/printer/status", R"({"conn_type":"lan"})").body,
            errorEnvelope("address required for LAN printer"));
  RawClient client(served.port);
  client.send("GET /printer/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const HTTPResponse get = parseResponse(client.readResponse());
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, errorEnvelope("method not allowed"));
}

TEST(PrinterStatus, ACheckedPrintGoesOutOnlyToAReadyPrinter) {
  PlainHttpAgent served;
  EscPosPrinter printer;
  std::size_t connections = 0;
  for (const StatusCase& c : kStatusCases) {
    printer.setState(c.state);
    const HTTPResponse res = postJSON(served.port, "/print", checkedPrintBody(printer.port(), "receipt\n"));
    ++connections;
    const std::vector<std::string> sent = printer.waitJobs(connections);
    ASSERT_EQ(sent.size(), connections);
    if (c.refusal.empty()) {
      EXPECT_EQ(res.status, 200) << c.json;
      EXPECT_EQ(res.body, okEnvelope(R"({"printed":true,"status":)" + c.json + "}"));
      EXPECT_EQ(sent.back(), kStatusRequests + "receipt\n");
    } else {
      EXPECT_EQ(res.status, 409) << c.json;
      EXPECT_EQ(res.body, errorEnvelope(c.refusal));
      EXPECT_EQ(sent.back(), kStatusRequests);
    }
  }
  // A printer that never answers still gets its job, with the status it could not give.
  LoopbackPrinter silent;  // answers no status request
  EXPECT_EQ(postJSON(served.port, "/print", checkedPrintBody(silent.port(), "label\n")).body,
            okEnvelope(R"({"printed":true,"status":{"supported":false}})"));
  // It was asked once: a printer that does not answer DLE EOT 1 is not asked the rest.
  EXPECT_EQ(silent.waitJobs(1), std::vector<std::string>{kStatusRequests.substr(0, 3) + "label\n"});
}

// ---- log lines ----

TEST(LanLog, RequestFieldsCannotForgeOrSplitALogLine) {
  PlainHttpAgent served;
  EscPosPrinter printer;
  const std::string forged = "2026/01/01 00:00:00 [print] type=lan addr=10.0.0.1 name= bytes=1";
  const std::string port = std::to_string(printer.port());
  // Line breaks (control characters) in the target are refused before anything is logged.
  const std::string refused[] = {
      R"({"conn_type":"lan","address":"127.0.0.1\n)" + forged + R"(","port":)" + port + R"(,"data_base64":"eA=="})",
      R"({"conn_type":"lan","address":"127.0.0.1","printer_name":"x\r\n)" + forged + R"(","port":)" + port +
          R"(,"data_base64":"eA=="})",
  };
  for (const std::string& body : refused) {
    const std::size_t before = served.agent->logMessages().size();
    EXPECT_EQ(postJSON(served.port, "/print", body).status, 400);
    const std::vector<std::string> log = served.agent->logMessages();
    EXPECT_EQ(log.size(), before) << served.agent->stderrText();
  }
  // The Unicode line separator is no control character: it reaches the log, escaped.
  const std::size_t before = served.agent->logMessages().size();
  postJSON(served.port, "/print",
           R"({"conn_type":"lan","address":"127.0.0.1\u2028)" + forged + R"(","port":)" + port +
               R"(,"data_base64":"eA=="})");
  const std::vector<std::string> log = served.agent->logMessages();
  ASSERT_GE(log.size(), before + 1);
  EXPECT_EQ(log.size(), before + 1) << served.agent->stderrText();
  EXPECT_EQ(log[before].find("\xE2\x80\xA8"), std::string::npos) << log[before];
  EXPECT_NE(log[before].find("\\u20282026/01/01 00:00:00 [print]"), std::string::npos) << log[before];
  EXPECT_EQ(printer.accepted(), 0U) << "only the last request names a printer that exists, and by no address";
  // An ordinary address is logged as typed.
  EXPECT_EQ(postJSON(served.port, "/print", printBody(printer.port(), "x")).body, kPrinted);
  EXPECT_TRUE(served.agent->waitForLog("[print] type=lan addr=127.0.0.1 name= bytes=1\n"));
}

}  // namespace
}  // namespace agenttest
