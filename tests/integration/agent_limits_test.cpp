// The agent under abuse: clients that trickle or stall, more connections than it serves, HTTP/2
// streams opened and reset in a burst, many USB jobs and listings at once, garbage TLS, and a
// stop signal in the middle of a job. Each is cut off or refused at its limit (shortened through
// the PRINT_AGENT_TEST_* variables) while other clients are still served.

#include "h2_client.hpp"
#include "harness.hpp"
#include "print_job.hpp"
#include "soak.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace agenttest {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

HTTPResponse health(int port, const char* from = "127.0.0.1") {
  RawClient client(port, from);
  client.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  return parseResponse(client.readResponse(20s));
}

std::string post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Sends the bytes one at a time, a pause between them, until all are sent or the peer closes;
// gives how many went.
std::size_t trickle(RawClient& client, const std::string& bytes, std::chrono::milliseconds pause) {
  std::size_t sent = 0;
  try {
    for (const char byte : bytes) {
      client.send(std::string(1, byte));
      ++sent;
      std::this_thread::sleep_for(pause);
    }
  } catch (const std::exception&) {
    // The agent closed the connection.
  }
  return sent;
}

// ---- inbound time-outs ----

TEST(InboundTimeouts, SlowClientsAreCutAtTheirLimitWhileOthersAreAnswered) {
  PlainHttpAgent served({{"PRINT_AGENT_TEST_HEADER_MS", "1500"},
                         {"PRINT_AGENT_TEST_BODY_STALL_MS", "1500"},
                         {"PRINT_AGENT_TEST_IDLE_MS", "1500"}});
  struct Case {
    const char* name;
    std::string atOnce;   // sent when the connection opens
    std::string trickled;  // then sent a byte every 200 ms: moving, but never finished in time
  };
  const std::string longHeader = "X-Slow: " + std::string(400, 'a') + "\r\n";
  const Case cases[] = {
      {"a silent new connection", "", ""},
      {"a keep-alive connection after its answer", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", ""},
      {"headers that trickle in", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n", longHeader},
      {"a body that stops", post("/print", std::string(200, ' ')).substr(0, 150), ""},
  };
  for (const Case& c : cases) {
    RawClient slow(served.port);
    if (!c.atOnce.empty()) {
      slow.send(c.atOnce);
    }
    std::size_t trickled = 0;
    std::thread trickler([&] { trickled = trickle(slow, c.trickled, 200ms); });
    // Others are served meanwhile.
    EXPECT_EQ(health(served.port).status, 200) << c.name;
    // The agent ends the slow connection (the bound is far above the limit).
    const std::string seen = slow.readAll(20s);
    EXPECT_TRUE(slow.closedByPeer(0ms)) << c.name << ": still open";
    trickler.join();
    EXPECT_TRUE(seen.empty() || seen.starts_with("HTTP/1.1 200 OK")) << c.name << ": " << seen;
    if (!c.trickled.empty()) {
      EXPECT_LT(trickled, c.trickled.size()) << c.name << ": the trickle was never cut";
    }
  }
  EXPECT_EQ(health(served.port).status, 200);
}

TEST(InboundTimeouts, ARequestThatKeepsMovingIsNeverCut) {
  PlainHttpAgent served({{"PRINT_AGENT_TEST_HEADER_MS", "1500"},
                         {"PRINT_AGENT_TEST_BODY_STALL_MS", "1500"},
                         {"PRINT_AGENT_TEST_IDLE_MS", "1500"}});
  LoopbackPrinter printer;
  // About four seconds of body, far beyond each limit, but a byte every 200 ms.
  const std::string job = "moving\n";
  const std::string request = post("/print", printBody(printer.port(), job));
  const std::size_t headEnd = request.find("\r\n\r\n") + 4;
  RawClient client(served.port);
  client.send(request.substr(0, headEnd));
  const std::string body = request.substr(headEnd);
  client.send(body.substr(0, body.size() - 20));
  EXPECT_EQ(trickle(client, body.substr(body.size() - 20), 200ms), 20U);
  const HTTPResponse res = parseResponse(client.readResponse(20s));
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(printer.waitJobs(1), std::vector<std::string>{job});
}

TEST(InboundTimeouts, TLSHandshakesAndIdleHTTP2ConnectionsEndAtTheirLimit) {
  TempDir home;
  const int port = freePort();
  AgentProcess agent({"-port", std::to_string(port), "-tls-dir", home.path() + "/certs"},
                     {{"HOME", home.path()}, {"PRINT_AGENT_TEST_HANDSHAKE_MS", "1000"},
                      {"PRINT_AGENT_TEST_H2_IDLE_MS", "1500"}});
  ASSERT_TRUE(agent.waitListening(port)) << agent.stderrText();

  // A connection that never says hello is closed, and logged.
  RawClient silent(port);
  EXPECT_TRUE(silent.closedByPeer(20s));
  EXPECT_TRUE(agent.waitForLog("http: TLS handshake error from 127.0.0.1:")) << agent.stderrText();
  EXPECT_TRUE(agent.waitForLog("Connection timed out")) << agent.stderrText();
  // So is one that starts its hello and stops: the first bytes of a ClientHello record.
  RawClient stalled(port);
  stalled.send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
  EXPECT_TRUE(stalled.closedByPeer(20s));
  const auto timedOutLines = [&agent] {
    const std::vector<std::string> lines = agent.logMessages();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.starts_with("http: TLS handshake error from 127.0.0.1:") && line.ends_with("Connection timed out");
    });
  };
  for (int i = 0; i < 200 && timedOutLines() < 2; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(timedOutLines(), 2) << agent.stderrText();

  // An HTTP/2 connection answered once is sent GOAWAY once it has had no stream for its limit;
  // one that keeps a stream busy is not.
  H2Client client(port);
  client.send(h2::preface() + h2::headers(1, h2::requestHeaders("GET", "/health"), true));
  EXPECT_TRUE(client.closesWithGoAway(20s));
  const CommandOutput after = runCommand({"curl", "-sS", "--http2", "--cacert", home.path() + "/certs/ca.pem", "-o",
                                          "/dev/null", "-w", "%{http_code}", "https://127.0.0.1:" + std::to_string(port) +
                                                                                "/health"});
  EXPECT_EQ(after.out, "200");
}

// ---- connection caps ----

// The agent's soft open-files limit, from /proc.
std::string openFilesOf(pid_t pid) {
  std::istringstream limits(readFile("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(limits, line);) {
    if (line.starts_with("Max open files")) {
      std::istringstream fields(line.substr(14));
      std::string soft;
      fields >> soft;
      return soft;
    }
  }
  return {};
}

TEST(ConnectionCaps, StartUpRaisesTheOpenFilesLimitToItsHardLimit) {
  const PlainHttpAgent served({}, {}, testsupport::OpenFiles{.soft = 64, .hard = 4096});
  EXPECT_EQ(openFilesOf(served.agent->pid()), "4096");
  EXPECT_EQ(served.agent->stderrText().find("open files limited"), std::string::npos);
}

TEST(ConnectionCaps, ConnectionsOverACapAreClosedAtOnceAndOtherPeersAreServed) {
  // 160 open files leave room for 80 connections, 20 from one address.
  const PlainHttpAgent served({}, {}, testsupport::OpenFiles{.soft = 160, .hard = 160});
  AgentProcess& agent = *served.agent;
  const int port = served.port;
  EXPECT_TRUE(agent.waitForLog("http: open files limited to 160: serving at most 80 connections, 20 from one address"))
      << agent.stderrText();

  // One address takes its 20; the 21st is accepted and closed at once, another address is served.
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 20; ++i) {
    held.push_back(std::make_unique<RawClient>(port, "127.0.0.2"));
  }
  EXPECT_EQ(health(port, "127.0.0.2").status, 0) << "a 21st connection from one address was served";
  // Another address is served; its connection stays, one of that address's 20 below (a closed
  // one would count until the io thread serving it has seen it close).
  held.push_back(std::make_unique<RawClient>(port, "127.0.0.3"));
  held.back()->send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(parseResponse(held.back()->readResponse(20s)).status, 200);
  EXPECT_TRUE(agent.waitForLog("http: connection from 127.0.0.2 closed: 20 connections from that address"));

  // Three more addresses fill the 80; then every address is turned away, its connection closed
  // rather than left in the listen queue.
  for (const char* from : {"127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    for (int i = std::string_view(from) == "127.0.0.3" ? 1 : 0; i < 20; ++i) {
      held.push_back(std::make_unique<RawClient>(port, from));
    }
  }
  for (const char* from : {"127.0.0.1", "127.0.0.6"}) {
    RawClient over(port, from);
    EXPECT_TRUE(over.closedByPeer(20s)) << from;
  }
  EXPECT_TRUE(agent.waitForLog("closed: 80 connections in all")) << agent.stderrText();

  // Each held connection is still served; once some go, newcomers are served again.
  held.front()->send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(parseResponse(held.front()->readResponse(20s)).status, 200);
  held.resize(70);
  // The agent sees the ten closes, each on the io thread that served it.
  int status = 0;
  for (int i = 0; i < 100 && status != 200; ++i) {
    std::this_thread::sleep_for(50ms);
    status = health(port, "127.0.0.6").status;
  }
  EXPECT_EQ(status, 200) << agent.stderrText();
  EXPECT_FALSE(agent.waitExit(0ms).has_value());
}

// ---- HTTP/2 streams ----

TEST(HTTP2Streams, AResetBurstLeavesAtMostTheStreamLimitOfHandlersRunning) {
  TempDir home;
  const int port = freePort();
  AgentProcess agent({"-port", std::to_string(port), "-tls-dir", home.path() + "/certs", "-allow-port",
                      testsupport::kLoopbackPrinterPorts},
                     {{"HOME", home.path()}});
  ASSERT_TRUE(agent.waitListening(port)) << agent.stderrText();
  // Every print waits for a printer that never takes its connection, so no handler ends soon.
  LoopbackPrinter printer(LoopbackPrinter::Mode::kNeverAccept);
  const std::string body = printBody(printer.port(), "never printed");

  // The agent may end the connection while the burst is still being written.
  ::signal(SIGPIPE, SIG_IGN);
  H2Client client(port);
  client.send(h2::preface());
  constexpr std::uint32_t kStreams = 2000;
  std::string burst;
  for (std::uint32_t i = 0; i < kStreams; ++i) {
    const std::uint32_t stream = 2 * i + 1;
    burst += h2::headers(stream, h2::requestHeaders("POST", "/print"), false) + h2::data(stream, body, true) +
             h2::rstStream(stream, 0x8);
  }
  try {
    client.send(burst);
  } catch (const std::exception&) {
    // The agent may end the connection once the resets pass its rate.
  }
  // Read until the agent has nothing more to say on this connection.
  std::size_t refused = 0;
  H2Frame frame;
  while (client.readFrame(frame, 3s)) {
    refused += frame.type == h2::kRstStream && frame.payload == std::string("\0\0\0\x07", 4) ? 1 : 0;
  }
  std::size_t handlers = 0;
  for (const std::string& line : agent.logMessages()) {
    handlers += line.starts_with("[print] type=") ? 1 : 0;
  }
  EXPECT_GT(handlers, 0U);
  EXPECT_LE(handlers, 250U) << refused << " streams refused";
  const CommandOutput after = runCommand({"curl", "-sS", "--http2", "--cacert", home.path() + "/certs/ca.pem", "-o",
                                          "/dev/null", "-w", "%{http_code}", "https://127.0.0.1:" + std::to_string(port) +
                                                                                "/health"});
  EXPECT_EQ(after.out, "200");
}

// ---- memory budget and print jobs ----

constexpr const char* kBusyEnvelope = "{\"code\":0,\"message\":\"agent busy\"}\n";

// Waits until the agent has logged `count` print jobs, that is until that many print handlers
// run (and hold their part of the budget and their job slot).
bool waitForPrintJobs(const AgentProcess& agent, std::size_t count) {
  for (int i = 0; i < 400; ++i) {
    std::size_t jobs = 0;
    for (const std::string& line : agent.logMessages()) {
      jobs += line.starts_with("[print] type=") ? 1 : 0;
    }
    if (jobs >= count) {
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Print jobs that wait for printers that never take their connection, one printer each, from
// threads of their own; each ends at the connect time-out.
struct StalledPrints {
  std::vector<std::unique_ptr<LoopbackPrinter>> printers;
  std::vector<HTTPResponse> answers;
  std::vector<std::thread> clients;

  StalledPrints(int port, std::size_t count, const std::string& data) : answers(count) {
    for (std::size_t i = 0; i < count; ++i) {
      printers.push_back(std::make_unique<LoopbackPrinter>(LoopbackPrinter::Mode::kNeverAccept));
      clients.emplace_back([this, port, i, body = printBody(printers.back()->port(), data)] {
        answers[i] = postJSON(port, "/print", body);
      });
    }
  }
  ~StalledPrints() { join(); }
  StalledPrints(const StalledPrints&) = delete;
  StalledPrints& operator=(const StalledPrints&) = delete;

  void join() {
    for (auto& c : clients) {
      if (c.joinable()) {
        c.join();
      }
    }
  }
};

// Print data of `size` bytes of every value.
std::string printData(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    data[i] = static_cast<char>((i * 131) & 0xFF);
  }
  return data;
}

TEST(MemoryBudget, ABodyOverTheBudgetIsAnsweredBusyBeforeItIsReadUntilEarlierPrintsEnd) {
  // Each print body (8 MiB of base64 for 6 MiB of data) holds three times its size, for the
  // decoded data and the copies made on the way: two fit a 64 MiB budget, a third does not.
  PlainHttpAgent served({{"PRINT_AGENT_TEST_MEMORY_BUDGET_MB", "64"}}, {});
  AgentProcess& agent = *served.agent;
  ASSERT_EQ(health(served.port).status, 200);
  const long idleKiB = soak::holdingsOf(agent.pid()).residentKiB;
  const std::string data = printData(6 << 20);

  StalledPrints stalled(served.port, 2, data);
  ASSERT_TRUE(waitForPrintJobs(agent, 2)) << agent.stderrText();
  LoopbackPrinter printer;
  const std::string body = printBody(printer.port(), data);

  // Only the head goes: the answer comes without the body, and the connection ends.
  RawClient over(served.port);
  const std::string request = post("/print", body);
  over.send(request.substr(0, request.find("\r\n\r\n") + 4));
  const HTTPResponse busy = parseResponse(over.readResponse(20s));
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.header("Retry-After"), "2");
  EXPECT_EQ(busy.body, kBusyEnvelope);
  EXPECT_TRUE(over.closedByPeer(5s));
  // A request without a body takes nothing of the budget.
  EXPECT_EQ(health(served.port).status, 200);
  if (!kSanitizedBuild) {
    const long residentKiB = soak::holdingsOf(agent.pid()).residentKiB;
    EXPECT_LT(residentKiB, idleKiB + (64 << 10) + (16 << 10)) << "idle " << idleKiB << " KiB";
  }

  stalled.join();
  for (const HTTPResponse& answer : stalled.answers) {
    EXPECT_EQ(answer.status, 400) << answer.body;  // the connect time-out
  }
  const HTTPResponse later = postJSON(served.port, "/print", body);
  EXPECT_EQ(later.status, 200) << later.body;
  const std::vector<std::string> jobs = printer.waitJobs(1);
  ASSERT_EQ(jobs.size(), 1U);
  EXPECT_TRUE(jobs[0] == data);
}

TEST(MemoryBudget, APrintWaitingForItsPrinterHoldsItsDataAndNotItsRequest) {
  if (kSanitizedBuild) {
    GTEST_SKIP() << "the sanitizer's runtime keeps freed memory of its own";
  }
  // 30 MiB of data comes as a 40 MiB body. Blocks that large are mapped on their own, so what
  // is freed leaves the resident set at once; the smaller blocks freed on the way go back once
  // the agent has been quiet a moment. Holding the body beside the data while the printer takes
  // it would be 70 MiB, and a copy of the data for lp 60.
  constexpr long kDataMiB = 30;
  constexpr long kLimitKiB = (kDataMiB << 10) * 6 / 5;
  const std::string data = printData(kDataMiB << 20);
  for (const bool usb : {false, true}) {
    const char* const where = usb ? "a USB job fed to lp" : "a network job";
    // lp takes the start of the job and no more until told to.
    const TempDir dir;
    const std::string go = dir.file("go");
    FakePrograms programs;
    programs.add("lp", "head -c 65536 >/dev/null\nwhile [ ! -e '" + go +
                           "' ]; do sleep 0.1; done\ncat >/dev/null\necho \"request id is $2-1 (0 file(s))\"\n");
    PlainHttpAgent served({{"PATH", programs.searchPath()}});
    ASSERT_EQ(health(served.port).status, 200);
    const pid_t pid = served.agent->pid();
    const long idleKiB = soak::holdingsOf(pid).residentKiB;
    HTTPResponse answer;
    std::atomic<bool> answered = false;
    std::thread client;
    {
      // Takes the start of the job and nothing more: the job waits for it until the write-stall
      // limit (10 s), longer than the measure.
      const LoopbackPrinter printer(LoopbackPrinter::Mode::kNeverRead);
      const std::string body =
          usb ? R"({"conn_type":"usb","printer_name":"Kitchen","data_base64":")" + base64(data) + "\"}"
              : printBody(printer.port(), data);
      client = std::thread([&, body] {
        answer = postJSON(served.port, "/print", body);
        answered = true;
      });
      const bool sending = waitForPrintJobs(*served.agent, 1);
      EXPECT_TRUE(sending) << where << ": " << served.agent->stderrText();
      long heldKiB = soak::holdingsOf(pid).residentKiB - idleKiB;
      for (int i = 0; sending && i < 50 && heldKiB >= kLimitKiB; ++i) {
        std::this_thread::sleep_for(100ms);
        heldKiB = soak::holdingsOf(pid).residentKiB - idleKiB;
      }
      EXPECT_FALSE(answered) << where << ": the job ended before the measure: " << answer.body;
      EXPECT_LT(heldKiB, kLimitKiB) << where << ": idle " << idleKiB << " KiB";
      writeFile(go, "");
    }
    // The network printer went away in the middle of the job; lp was let go and read the rest.
    client.join();
    EXPECT_EQ(answer.status == 200, usb) << where << ": " << answer.body;
  }
}

// What the agent holds above its idle figure once it has stopped growing: read until two
// readings 300 ms apart differ by less than 256 KiB, 10 s at most.
long settledGrowthKiB(pid_t pid, long idleKiB) {
  long last = soak::holdingsOf(pid).residentKiB;
  for (int i = 0; i < 33; ++i) {
    std::this_thread::sleep_for(300ms);
    const long now = soak::holdingsOf(pid).residentKiB;
    if (std::abs(now - last) < 256) {
      return now - idleKiB;
    }
    last = now;
  }
  return last - idleKiB;
}

TEST(MemoryBudget, APrintBodyIsDecodedAsItArrivesAndNeverHeldWhole) {
  if (kSanitizedBuild) {
    GTEST_SKIP() << "the sanitizer's runtime keeps freed memory of its own";
  }
  // 24 MiB of data comes as a 32 MiB body, all of it but the closing bytes. Read as it arrives,
  // the body leaves only its decoded data behind (under 1.15 times the data); held whole until
  // its end, it would be a third more than the data. At least four fifths must have arrived.
  const LoopbackPrinter printer;
  const std::string data = printData(24 << 20);
  const std::string body = printBody(printer.port(), data);
  const std::string head = body.substr(0, body.size() - 2);
  const long dataKiB = static_cast<long>(data.size() >> 10);
  const long leastKiB = dataKiB * 4 / 5;
  const long limitKiB = dataKiB * 23 / 20;
  ::signal(SIGPIPE, SIG_IGN);
  {
    PlainHttpAgent served;
    ASSERT_EQ(health(served.port).status, 200);
    const long idleKiB = soak::holdingsOf(served.agent->pid()).residentKiB;
    RawClient client(served.port);
    const std::string request = post("/print", body);
    client.send(request.substr(0, request.size() - 2));
    const long heldKiB = settledGrowthKiB(served.agent->pid(), idleKiB);
    EXPECT_GT(heldKiB, leastKiB) << "HTTP/1.1: the body did not arrive";
    EXPECT_LT(heldKiB, limitKiB) << "HTTP/1.1: idle " << idleKiB << " KiB";
    client.send(request.substr(request.size() - 2));
    EXPECT_EQ(parseResponse(client.readResponse(20s)).status, 200);
  }
  const HttpsAgent https;
  const pid_t pid = https.agent->pid();
  const long idleKiB = soak::holdingsOf(pid).residentKiB;
  H2Client client(https.port);
  client.send(h2::preface());
  auto fields = h2::requestHeaders("POST", "/print");
  fields.emplace_back("content-type", "application/json");
  client.send(h2::headers(1, fields, false));
  constexpr std::size_t kFrame = 16 << 10;
  H2Frame frame;
  for (std::size_t at = 0; at < head.size(); at += kFrame) {
    client.send(h2::data(1, head.substr(at, kFrame), false));
    if (at % (1U << 20) == 0) {
      // The agent opens the flow-control window as it takes the body.
      while (client.readFrame(frame, 10ms)) {
      }
    }
  }
  while (client.readFrame(frame, 100ms)) {
  }
  const long heldKiB = settledGrowthKiB(pid, idleKiB);
  EXPECT_GT(heldKiB, leastKiB) << "HTTP/2: the body did not arrive";
  EXPECT_LT(heldKiB, limitKiB) << "HTTP/2: idle " << idleKiB << " KiB";
}

TEST(MemoryBudget, HTTP2BodiesWithoutALengthHoldTheBudgetAsTheyArrive) {
  const HttpsAgent https({{"PRINT_AGENT_TEST_MEMORY_BUDGET_MB", "64"}}, {});
  const AgentProcess& agent = *https.agent;
  ::signal(SIGPIPE, SIG_IGN);
  H2Client client(https.port);
  client.send(h2::preface());
  // A body that comes in 16 KiB frames without a content-length, a MiB at a time: past a third
  // of the budget it is answered at once, while it is still coming.
  constexpr std::size_t kFrame = 16 << 10;
  std::string mebibyte;
  for (std::size_t i = 0; i < (1U << 20) / kFrame; ++i) {
    mebibyte += h2::data(1, std::string(kFrame, 'A'), false);
  }
  client.send(h2::headers(1, h2::requestHeaders("POST", "/print"), false));
  bool answered = false;
  std::string answer;
  std::size_t sent = 0;
  H2Frame frame;
  try {
    while (!answered && sent < (32U << 20)) {
      client.send(mebibyte);
      sent += 1U << 20;
      // The agent opens the flow-control window as it takes the body; the answer comes among
      // those frames once the budget is passed.
      while (client.readFrame(frame, 100ms)) {
        answered = answered || (frame.type == h2::kHeaders && frame.stream == 1);
        if (frame.type == h2::kData && frame.stream == 1) {
          answer += frame.payload;
        }
      }
    }
  } catch (const std::exception&) {
    // The agent may reset the stream once it has answered.
  }
  ASSERT_TRUE(answered) << sent << " bytes sent without an answer";
  EXPECT_EQ(answer, kBusyEnvelope);
  EXPECT_GT(sent, (64U << 20) / 3);
  EXPECT_LE(sent, (64U << 20) / 3 + (1U << 20));
  for (const std::string& line : agent.logMessages()) {
    EXPECT_FALSE(line.starts_with("[print] type=")) << "the print handler ran";
  }
}

TEST(PrintJobs, JobsBeyondTheCapAreAnsweredBusyWithoutTouchingAPrinter) {
  PlainHttpAgent served({{"PRINT_AGENT_TEST_MAX_JOBS", "2"}}, {});
  StalledPrints stalled(served.port, 2, "held");
  ASSERT_TRUE(waitForPrintJobs(*served.agent, 2)) << served.agent->stderrText();
  LoopbackPrinter printer;
  for (const char* path : {"/print", "/print/test"}) {
    const HTTPResponse busy = postJSON(served.port, path, printBody(printer.port(), "refused"));
    EXPECT_EQ(busy.status, 503) << path;
    EXPECT_EQ(busy.header("Retry-After"), "2") << path;
    EXPECT_EQ(busy.body, kBusyEnvelope) << path;
  }
  EXPECT_EQ(printer.accepted(), 0U);
  EXPECT_EQ(health(served.port).status, 200);

  stalled.join();
  EXPECT_EQ(postJSON(served.port, "/print/test", printBody(printer.port(), "")).status, 200);
  EXPECT_EQ(printer.waitJobs(1).size(), 1U);
}

TEST(MemoryBudget, AnAnnouncedBodyThatNeverComesReservesNothing) {
  // A budget that takes them all, so each is read rather than answered busy.
  PlainHttpAgent served({{"PRINT_AGENT_TEST_MEMORY_BUDGET_MB", "1024"}}, {});
  AgentProcess& agent = *served.agent;
  ASSERT_EQ(health(served.port).status, 200);
  const soak::Holdings before = soak::holdingsOf(agent.pid());
  std::vector<std::unique_ptr<RawClient>> announced;
  for (int i = 0; i < 4; ++i) {
    announced.push_back(std::make_unique<RawClient>(served.port));
    announced.back()->send(
        "POST /print HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 67108864\r\n\r\n"
        "{\"data_base64\":\"");
  }
  // Each head has been read once a later request on another connection is answered.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(health(served.port).status, 200);
  const soak::Holdings after = soak::holdingsOf(agent.pid());
  EXPECT_LT(after.dataKiB - before.dataKiB, 16 << 10) << "four 64 MiB bodies announced";
  EXPECT_LT(after.residentKiB - before.residentKiB, 8 << 10);
}

TEST(MemoryBudget, TheAgentReturnsToItsIdleMemorySoonAfterUSBJobsEnd) {
  if (kSanitizedBuild) {
    GTEST_SKIP() << "the sanitizer runtime keeps freed memory of its own";
  }
  FakePrograms programs;
  programs.add("lp", "cat >/dev/null\necho \"request id is $2-1 (0 file(s))\"\n");
  PlainHttpAgent served({{"PATH", programs.searchPath()}});
  const pid_t pid = served.agent->pid();
  ASSERT_EQ(health(served.port).status, 200);
  const long idleKiB = soak::holdingsOf(pid).residentKiB;
  const std::string job = printData(8 << 20);
  const std::string body = R"({"conn_type":"usb","printer_name":"Kitchen","data_base64":")" + base64(job) + "\"}";
  std::vector<std::thread> clients;
  std::vector<HTTPResponse> answers(4);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    clients.emplace_back([&, i] { answers[i] = postJSON(served.port, "/print", body); });
  }
  for (auto& c : clients) {
    c.join();
  }
  for (const HTTPResponse& answer : answers) {
    EXPECT_EQ(answer.status, 200) << answer.body;
  }
  const long busyKiB = soak::holdingsOf(pid).residentKiB;
  const soak::Holdings settled =
      soak::settle(pid, [&](const soak::Holdings& h) { return h.residentKiB < idleKiB + soak::kNearIdleKiB; });
  EXPECT_LT(settled.residentKiB, idleKiB + soak::kNearIdleKiB) << "idle " << idleKiB << " KiB, busy " << busyKiB;
}

// ---- child processes ----

std::string usbJob(const std::string& queue, const std::string& bytes) {
  return R"({"conn_type":"usb","printer_name":")" + queue + R"(","data_base64":")" + base64(bytes) + "\"}";
}

TEST(ChildProcesses, AtMostEightLpRunAtOnceAndTheOthersWaitTheirTurn) {
  FakePrograms programs;
  const std::string runs = programs.root().file("runs");
  // Each run notes its start and end around a second of work.
  programs.add("lp", "cat >/dev/null\necho start >> '" + runs + "'\nsleep 1\necho end >> '" + runs +
                         "'\necho \"request id is $2-1 (0 file(s))\"\n");
  PlainHttpAgent served({{"PATH", programs.searchPath()}});
  constexpr int kJobs = 12;
  std::vector<HTTPResponse> answers(kJobs);
  std::vector<std::thread> clients;
  for (int i = 0; i < kJobs; ++i) {
    clients.emplace_back([&, i] { answers[i] = postJSON(served.port, "/print", usbJob("Kitchen", "job")); });
  }
  for (auto& c : clients) {
    c.join();
  }
  for (const HTTPResponse& answer : answers) {
    EXPECT_EQ(answer.status, 200) << answer.body;
  }
  int running = 0;
  int most = 0;
  std::istringstream lines(readFile(runs));
  for (std::string line; std::getline(lines, line);) {
    running += line == "start" ? 1 : -1;
    most = std::max(most, running);
  }
  EXPECT_EQ(most, 8);
  EXPECT_EQ(running, 0);
}

TEST(ChildProcesses, PrinterListingsAskedAtOnceShareOneLpstatRun) {
  FakePrograms programs;
  const std::string runs = programs.root().file("runs");
  programs.add("lpstat", "echo \"$1\" >> '" + runs + "'\nsleep 1\necho Kitchen\n");
  PlainHttpAgent served({{"PATH", programs.searchPath()}});
  const auto get = [&] {
    RawClient client(served.port);
    client.send("GET /printers HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    return parseResponse(client.readResponse(20s));
  };
  constexpr int kRequests = 10;
  std::vector<HTTPResponse> answers(kRequests);
  std::vector<std::thread> clients;
  for (int i = 0; i < kRequests; ++i) {
    clients.emplace_back([&, i] { answers[i] = get(); });
  }
  for (auto& c : clients) {
    c.join();
  }
  for (const HTTPResponse& answer : answers) {
    EXPECT_EQ(answer.body, "{\"code\":1,\"data\":{\"printers\":[\"Kitchen\"]},\"message\":\"OK\"}\n");
  }
  // A request right after is answered from the same listing; one after it has aged runs lpstat
  // again.
  EXPECT_EQ(get().status, 200);
  EXPECT_EQ(readFile(runs), "-e\n");
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(get().status, 200);
  EXPECT_EQ(readFile(runs), "-e\n-e\n");
}

TEST(Stopping, AStopSignalEndsTheAgentWithStatusZero) {
  for (const int signal : {SIGTERM, SIGINT}) {
    PlainHttpAgent served;
    RawClient idle(served.port);
    ASSERT_EQ(::kill(served.agent->pid(), signal), 0);
    EXPECT_EQ(served.agent->waitExit(20s), 0) << served.agent->stderrText();
    const std::string name = signal == SIGTERM ? "SIGTERM" : "SIGINT";
    const std::vector<std::string> log = served.agent->logMessages();
    ASSERT_GE(log.size(), 3U);
    EXPECT_EQ(log[log.size() - 3], "http: " + name + ": no longer accepting; 0 requests in flight");
    EXPECT_EQ(log[log.size() - 2], "http: stopped; every request finished");
    EXPECT_EQ(log.back(), "[brelin-print] stopped");
  }
}

TEST(Stopping, AJobBeingFedToLpIsFedToTheEndBeforeTheAgentExits) {
  // The stand-in takes its time before it reads, so the agent is still feeding it when the
  // signal comes, and past the (shortened) grace period.
  FakePrograms programs;
  const std::string started = programs.root().file("started");
  const std::string received = programs.root().file("received");
  programs.add("lp", "touch '" + started + "'\nsleep 2\ncat > '" + received + ".part'\nmv '" + received + ".part' '" +
                         received + "'\necho \"request id is $2-1 (0 file(s))\"\n");
  PlainHttpAgent served({{"PATH", programs.searchPath()}, {"PRINT_AGENT_TEST_STOP_GRACE_MS", "500"}});
  std::string job(1U << 20, '\0');
  for (std::size_t i = 0; i < job.size(); ++i) {
    job[i] = static_cast<char>(i * 7);
  }
  std::thread client([&] { (void)postJSON(served.port, "/print", usbJob("Kitchen", job)); });
  for (int i = 0; i < 1000 && !fs::exists(started); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(fs::exists(started));
  ASSERT_EQ(::kill(served.agent->pid(), SIGTERM), 0);
  EXPECT_EQ(served.agent->waitExit(30s), 0) << served.agent->stderrText();
  client.join();
  for (int i = 0; i < 1000 && !fs::exists(received); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(readFile(received) == job) << "lp got " << readFile(received).size() << " of " << job.size() << " bytes";
  EXPECT_TRUE(served.agent->waitForLog("http: SIGTERM: no longer accepting; 1 requests in flight"));
  EXPECT_TRUE(served.agent->waitForLog("[brelin-print] stopped"));
}

// ---- io threads ----

// How many io threads the agent runs beside its main thread, which serves too (found by the
// name each gives itself once it runs), waiting a while for the count to reach `expected`.
std::size_t ioThreadsOf(pid_t pid, std::size_t expected) {
  std::size_t count = 0;
  for (int i = 0; i < 500 && count != expected; ++i) {
    if (i > 0) {
      std::this_thread::sleep_for(10ms);
    }
    count = 0;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
      count += readFile((task.path() / "comm").string()) == "brelin-io\n" ? 1 : 0;
    }
  }
  return count;
}

TEST(IoThreads, OnePerCoreTheAgentMayRunOnUpToFour) {
  cpu_set_t mine;
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  std::vector<int> cores;
  for (int core = 0; core < CPU_SETSIZE; ++core) {
    if (CPU_ISSET(core, &mine)) {
      cores.push_back(core);
    }
  }
  std::vector<std::size_t> given = {1, 2, 5, cores.size()};
  std::erase_if(given, [&](std::size_t n) { return n > cores.size(); });
  for (const std::size_t count : given) {
    // The agent is started from a thread that may run on `count` of this process's cores, and
    // inherits that.
    cpu_set_t some;
    CPU_ZERO(&some);
    for (std::size_t i = 0; i < count; ++i) {
      CPU_SET(cores[i], &some);
    }
    std::unique_ptr<PlainHttpAgent> served;
    std::thread([&] {
      ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
      served = std::make_unique<PlainHttpAgent>(std::map<std::string, std::string>{{"PRINT_AGENT_TEST_IO_THREADS", ""}});
    }).join();
    ASSERT_NE(served, nullptr);
    EXPECT_EQ(health(served->port).status, 200);
    // The main thread serves too.
    const std::size_t expected = std::min<std::size_t>(count, 4) - 1;
    EXPECT_EQ(ioThreadsOf(served->agent->pid(), expected), expected) << "on " << count << " cores";
  }
}

TEST(IoThreads, ClientsOnEveryIoThreadGetTheirOwnAnswersAndPrints) {
  LoopbackPrinter printer;
  PlainHttpAgent served(std::map<std::string, std::string>{{"PRINT_AGENT_TEST_IO_THREADS", "4"}});
  EXPECT_EQ(ioThreadsOf(served.agent->pid(), 3), 3U);
  const std::string expected = health(served.port).body;
  ASSERT_NE(expected, "");
  // Twelve clients at once, so every io thread serves several: each asks for the health answer
  // on one connection again and again, pipelining some, then prints bytes of its own.
  constexpr int kClients = 12;
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      try {
        RawClient client(served.port);
        const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        for (int round = 0; round < 20; ++round) {
          client.send(round % 4 == 0 ? request + request : request);
          for (int n = round % 4 == 0 ? 2 : 1; n > 0; --n) {
            const HTTPResponse answer = parseResponse(client.readResponse(20s));
            if (answer.status != 200 || answer.body != expected) {
              failures[i] += "health " + std::to_string(answer.status) + ": " + answer.body;
            }
          }
        }
        const HTTPResponse printed = postJSON(served.port, "/print", printBody(printer.port(), "job " + std::to_string(i)));
        if (printed.status != 200) {
          failures[i] += "print " + std::to_string(printed.status) + ": " + printed.body;
        }
      } catch (const std::exception& e) {
        failures[i] += e.what();
      }
    });
  }
  for (std::thread& client : clients) {
    client.join();
  }
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(failures[i], "") << "client " << i;
  }
  std::vector<std::string> jobs = printer.waitJobs(kClients);
  std::sort(jobs.begin(), jobs.end());
  std::vector<std::string> wanted;
  for (int i = 0; i < kClients; ++i) {
    wanted.push_back("job " + std::to_string(i));
  }
  std::sort(wanted.begin(), wanted.end());
  EXPECT_EQ(jobs, wanted);
}

TEST(IoThreads, AStopWaitsForThePrintsInFlightOnEveryIoThread) {
  // Four USB prints on four connections, one on each io thread; each stand-in lp waits for the
  // test's word, which comes only once the agent has been asked to stop.
  FakePrograms programs;
  const std::string go = programs.root().file("go");
  programs.add("lp", "touch '" + programs.root().path() + "/started.'$$\nwhile [ ! -e '" + go +
                         "' ]; do sleep 0.05; done\ncat >/dev/null\necho \"request id is $2-1 (0 file(s))\"\n");
  PlainHttpAgent served({{"PATH", programs.searchPath()}, {"PRINT_AGENT_TEST_IO_THREADS", "4"}});
  EXPECT_EQ(ioThreadsOf(served.agent->pid(), 3), 3U);
  constexpr int kPrints = 4;
  std::vector<HTTPResponse> answers(kPrints);
  std::vector<std::thread> clients;
  for (int i = 0; i < kPrints; ++i) {
    clients.emplace_back([&, i] { answers[i] = postJSON(served.port, "/print", usbJob("Kitchen", "job")); });
  }
  const auto startedRuns = [&] {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(programs.root().path())) {
      count += entry.path().filename().string().starts_with("started.") ? 1 : 0;
    }
    return count;
  };
  for (int i = 0; i < 1000 && startedRuns() < kPrints; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(startedRuns(), static_cast<std::size_t>(kPrints)) << served.agent->stderrText();
  ASSERT_EQ(::kill(served.agent->pid(), SIGTERM), 0);
  EXPECT_TRUE(served.agent->waitForLog("http: SIGTERM: no longer accepting; 4 requests in flight"))
      << served.agent->stderrText();
  writeFile(go, "");
  EXPECT_EQ(served.agent->waitExit(30s), 0) << served.agent->stderrText();
  for (std::thread& client : clients) {
    client.join();
  }
  for (int i = 0; i < kPrints; ++i) {
    EXPECT_EQ(answers[i].status, 200) << i << ": " << answers[i].body;
  }
  EXPECT_TRUE(served.agent->waitForLog("http: stopped; every request finished"));
}

// ---- log volume ----

TEST(LogVolume, RepeatedHandshakeFailuresAreSummarised) {
  TempDir home;
  const int port = freePort();
  AgentProcess agent({"-port", std::to_string(port), "-tls-dir", home.path() + "/certs"},
                     {{"HOME", home.path()}, {"PRINT_AGENT_TEST_LOG_SUMMARY_MS", "1000"}});
  ASSERT_TRUE(agent.waitListening(port)) << agent.stderrText();
  constexpr int kGarbage = 40;
  for (int i = 0; i < kGarbage; ++i) {
    RawClient client(port);
    client.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    (void)client.readAll(10s);
  }
  // The first five one by one, the rest counted in summary lines (waiting for the agent to
  // listen made no connection).
  constexpr int kFailed = kGarbage;
  const std::regex summary(R"(http: (\d+) more TLS handshake errors in the last 1s)");
  int verbatim = 0;
  int counted = 0;
  for (int i = 0; i < 100 && verbatim + counted < kFailed; ++i) {
    std::this_thread::sleep_for(100ms);
    verbatim = 0;
    counted = 0;
    for (const std::string& line : agent.logMessages()) {
      std::smatch m;
      if (line.starts_with("http: TLS handshake error from ")) {
        ++verbatim;
      } else if (std::regex_match(line, m, summary)) {
        counted += std::stoi(m[1]);
      }
    }
  }
  EXPECT_EQ(verbatim, 5);
  EXPECT_EQ(counted, kFailed - 5) << agent.stderrText();
}

}  // namespace
}  // namespace agenttest
