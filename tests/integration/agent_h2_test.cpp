// HTTP/2 over TLS against the real agent: the same answers as HTTP/1.1, large bodies,
// streams that run side by side, and clients that misbehave.

#include "harness.hpp"
#include "h2_client.hpp"
#include "print_job.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace agenttest {
namespace {
using namespace std::chrono_literals;

// Status, headers with lower-case names (Date left out) and body of a `curl -i` output.
struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Answer& a) {
  os << a.status << "\n";
  for (const auto& [k, v] : a.headers) {
    os << k << ": " << v << "\n";
  }
  return os << a.body;
}

Answer parseCurl(const std::string& raw) {
  Answer a;
  const auto end = raw.find("\r\n\r\n");
  std::istringstream in(raw.substr(0, end));
  std::string line;
  std::getline(in, line);
  a.status = std::stoi(line.substr(line.find(' ') + 1, 3));
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    const auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name != "date") {
      a.headers[name] = line.substr(colon + 2);
    }
  }
  a.body = end == std::string::npos ? "" : raw.substr(end + 4);
  return a;
}

class H2Agent : public AgentSuite<H2Agent> {
 public:
  static AgentStart agentStart() { return {}; }

 protected:

  static std::string url(const std::string& path) { return "https://127.0.0.1:" + std::to_string(port_) + path; }

  static CommandOutput curl(const std::string& version, std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-sS", "-i", version, "--cacert", certDir_ + "/ca.pem"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand(argv);
  }

  static void expectHealthy() {
    const CommandOutput out = curl("--http2", {url("/health")});
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(parseCurl(out.out).status, 200) << out.out;
  }
};

TEST_F(H2Agent, EveryRouteAnswersAsOverHTTP11) {
  const std::vector<std::vector<std::string>> requests = {
      {url("/health")},
      {url("/health?x=1")},
      {"-I", url("/health")},
      {"-X", "POST", url("/health")},
      {url("/nope")},
      {url("//health/./?q=1")},
      {"-X", "OPTIONS", url("/print")},
      {"-X", "OPTIONS", "-H", "Access-Control-Request-Headers: content-type, x-pos-id", url("/nowhere")},
      {"-X", "get", url("/health")},
      {url("/print")},
      {"-d", "not json", url("/print")},
      {"-d", R"({"data_base64":"QQ"})", url("/print")},
      {"-d", R"({"conn_type":"bt","data_base64":"QQ=="})", url("/print")},
      {"-d", R"({"conn_type":"serial"})", url("/print/test")},
      {url("/setup")},
      {url("/ca.pem")},
      {"-X", "POST", url("/ca.pem")},
  };
  for (const auto& request : requests) {
    const CommandOutput one = curl("--http1.1", request);
    const CommandOutput two = curl("--http2", request);
    ASSERT_EQ(one.status, 0) << request.back();
    ASSERT_EQ(two.status, 0) << request.back();
    EXPECT_TRUE(two.out.starts_with("HTTP/2 ")) << two.out;
    EXPECT_EQ(parseCurl(two.out), parseCurl(one.out)) << ::testing::PrintToString(request);
  }
}

TEST_F(H2Agent, NghttpGetsTheSameBodies) {
  for (const std::string path : {"/health", "/nope", "/setup", "/ca.pem"}) {
    const CommandOutput h2 = runCommand({"nghttp", url(path)});
    const CommandOutput h1 = runCommand({"curl", "-sS", "--http1.1", "--cacert", certDir_ + "/ca.pem", url(path)});
    EXPECT_EQ(h2.status, 0) << path;
    EXPECT_EQ(h2.out, h1.out) << path;
  }
}

TEST_F(H2Agent, LargePrintArrivesByteForByte) {
  LoopbackPrinter printer;
  std::string bytes(3 << 20, '\0');
  std::mt19937 random(7);
  std::generate(bytes.begin(), bytes.end(), [&] { return static_cast<char>(random()); });
  TempDir dir;
  const std::string bodyFile = dir.path() + "/body.json";
  {
    std::ofstream(bodyFile, std::ios::binary) << printBody(printer.port(), bytes);
  }
  const CommandOutput out = curl("--http2", {"--data-binary", "@" + bodyFile, url("/print")});
  EXPECT_EQ(parseCurl(out.out).body, "{\"code\":1,\"data\":{\"printed\":true},\"message\":\"OK\"}\n") << out.out;
  const auto jobs = printer.waitJobs(1);
  ASSERT_EQ(jobs.size(), 1U);
  EXPECT_TRUE(jobs[0] == bytes) << "printer received " << jobs[0].size() << " bytes";
}

TEST_F(H2Agent, ASlowPrintDoesNotHoldUpAnotherStream) {
  LoopbackPrinter printer(LoopbackPrinter::Mode::kNeverAccept);
  H2Client client(port_);
  ASSERT_EQ(client.alpn(), "h2");
  client.send(h2::preface());
  client.send(h2::headers(1, h2::requestHeaders("POST", "/print"), false));
  client.send(h2::data(1, printBody(printer.port(), "stuck"), true));
  client.send(h2::headers(3, h2::requestHeaders("GET", "/health"), true));
  // The health answer on stream 3 comes complete while the print on stream 1 still waits
  // for its printer; the print's answer comes after.
  H2Frame frame;
  bool printAnswered = false;
  bool healthDone = false;
  while (!healthDone && client.readFrame(frame, 20s)) {
    printAnswered = printAnswered || (frame.stream == 1 && frame.type == h2::kHeaders);
    if (frame.stream == 3 && frame.type == h2::kData) {
      EXPECT_NE(frame.payload.find("\"name\":\"brelin-print\""), std::string::npos);
      healthDone = (frame.flags & h2::kEndStream) != 0;
    }
  }
  EXPECT_TRUE(healthDone);
  EXPECT_FALSE(printAnswered);
  std::string printBodyText;
  while (client.readFrame(frame, 20s)) {
    if (frame.stream == 1 && frame.type == h2::kData) {
      printBodyText += frame.payload;
      if (frame.flags & h2::kEndStream) {
        break;
      }
    }
  }
  EXPECT_NE(printBodyText.find("connect 127.0.0.1:" + std::to_string(printer.port()) + ": "), std::string::npos)
      << printBodyText;
}

// A print body a byte to a DATA frame: each byte reaches the agent's reader on its own, and the
// print is what the whole body says.
TEST_F(H2Agent, APrintBodyOneByteToAFramePrintsWhatItSays) {
  LoopbackPrinter printer;
  const TrickyPrint print = trickyPrint(printer.port());
  H2Client client(port_);
  client.send(h2::preface());
  client.send(h2::headers(1, h2::requestHeaders("POST", "/print"), false));
  for (std::size_t at = 0; at < print.body.size(); ++at) {
    client.send(h2::data(1, print.body.substr(at, 1), at + 1 == print.body.size()));
  }
  H2Frame frame;
  std::string answer;
  while (client.readFrame(frame, 20s)) {
    if (frame.stream == 1 && frame.type == h2::kData) {
      answer += frame.payload;
      if (frame.flags & h2::kEndStream) {
        break;
      }
    }
  }
  EXPECT_EQ(answer, R"({"code":1,"data":{"printed":true},"message":"OK"})" "\n");
  const std::vector<std::string> jobs = printer.waitJobs(1);
  ASSERT_EQ(jobs.size(), 1U);
  EXPECT_EQ(jobs[0], print.bytes);
}

TEST_F(H2Agent, GarbageAfterThePrefaceEndsOnlyThatConnection) {
  H2Client client(port_);
  client.send(h2::preface() + h2::garbageFrames());
  EXPECT_TRUE(client.closesWithGoAway(5s));  // an oversized frame is a connection error
  expectHealthy();
  H2Client plainGarbage(port_);
  plainGarbage.send("this is not HTTP/2 at all\r\n\r\n");
  (void)plainGarbage.closesWithGoAway(5s);
  expectHealthy();
}

TEST_F(H2Agent, AStreamResetMidBodyLeavesTheConnectionUsable) {
  LoopbackPrinter printer;
  H2Client client(port_);
  client.send(h2::preface());
  const std::string body = printBody(printer.port(), std::string(1000, 'x'));
  client.send(h2::headers(1, h2::requestHeaders("POST", "/print"), false));
  client.send(h2::data(1, body.substr(0, 100), false));
  client.send(h2::rstStream(1, 0x8));  // CANCEL
  client.send(h2::headers(3, h2::requestHeaders("GET", "/health"), true));
  H2Frame frame;
  bool healthDone = false;
  while (!healthDone && client.readFrame(frame, 10s)) {
    EXPECT_NE(frame.stream, 1U) << "the reset stream got an answer";
    healthDone = frame.stream == 3 && frame.type == h2::kData && (frame.flags & h2::kEndStream);
  }
  EXPECT_TRUE(healthDone);
  EXPECT_EQ(printer.accepted(), 0U);
}

TEST_F(H2Agent, AClientThatVanishesMidStreamEndsOnlyItsConnection) {
  LoopbackPrinter printer(LoopbackPrinter::Mode::kNeverAccept);
  {
    H2Client client(port_);
    client.send(h2::preface());
    client.send(h2::headers(1, h2::requestHeaders("POST", "/print"), false));
    client.send(h2::data(1, printBody(printer.port(), "gone"), true));
    client.send(h2::headers(3, h2::requestHeaders("POST", "/print"), false));
    client.send(h2::data(3, "{\"data_base64\":", false));
    client.drop();
  }
  expectHealthy();
  // The print's task ends with its connect time-out and finds nobody to answer.
  ASSERT_TRUE(agent_->waitForLog("[print] type=lan addr=127.0.0.1"));
  std::this_thread::sleep_for(6s);
  expectHealthy();
  EXPECT_EQ(agent_->waitExit(0ms), std::nullopt);
}

TEST_F(H2Agent, ManyStreamsOnOneConnection) {
  H2Client client(port_);
  client.send(h2::preface());
  std::string burst;
  for (std::uint32_t stream = 1; stream <= 199; stream += 2) {
    burst += h2::headers(stream, h2::requestHeaders("GET", "/health"), true);
  }
  client.send(burst);
  std::set<std::uint32_t> done;
  H2Frame frame;
  while (done.size() < 100 && client.readFrame(frame, 10s)) {
    if (frame.type == h2::kData && (frame.flags & h2::kEndStream)) {
      done.insert(frame.stream);
    }
  }
  EXPECT_EQ(done.size(), 100U);
}

}  // namespace
}  // namespace agenttest
