// A busy stretch for the real agent over HTTP/2: idle TLS connections stay open while h2load
// sends streams of health checks, prints and malformed prints, and clients send garbage, reset
// streams or vanish mid-stream. Afterwards every print has arrived whole, the agent still
// answers, and its descriptors and memory are back where they were when it idled. Bounded in
// count (requests per load run) and in time.

#include "h2_client.hpp"
#include "harness.hpp"
#include "print_job.hpp"
#include "soak.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace agenttest {
namespace {
using namespace std::chrono_literals;
using namespace soak;

// What h2load counted: requests done, and answers by status class.
struct LoadCounts {
  long done = -1;
  long status2xx = -1;
  long status4xx = -1;
  std::string output;
};

LoadCounts h2load(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"h2load"};
  argv.insert(argv.end(), args.begin(), args.end());
  LoadCounts counts;
  counts.output = runCommand(argv, true).out;
  std::smatch m;
  if (std::regex_search(counts.output, m, std::regex(R"(requests: \d+ total, \d+ started, (\d+) done)"))) {
    counts.done = std::stol(m[1]);
  }
  if (std::regex_search(counts.output, m, std::regex(R"(status codes: (\d+) 2xx, \d+ 3xx, (\d+) 4xx)"))) {
    counts.status2xx = std::stol(m[1]);
    counts.status4xx = std::stol(m[2]);
  }
  return counts;
}

// Reads frames until the stream's answer has ended; false when the connection closed first.
bool answered(H2Client& client, std::uint32_t stream) {
  H2Frame frame;
  while (client.readFrame(frame, 30s)) {
    if (frame.stream == stream && (frame.flags & h2::kEndStream) != 0 &&
        (frame.type == h2::kData || frame.type == h2::kHeaders)) {
      return true;
    }
  }
  return false;
}

// One round of the clients that misbehave, each on a connection of its own: garbage after the
// preface, a print reset mid-body, and a client that goes with a stream half sent.
void misbehave(int port, int printerPort, Failures& failures) {
  {
    H2Client client(port);
    client.send(h2::preface() + h2::garbageFrames());
    if (!client.closesWithGoAway(30s)) {
      failures.add("garbage after the preface got no GOAWAY");
    }
  }
  {
    H2Client client(port);
    client.send(h2::preface() + h2::headers(1, h2::requestHeaders("POST", "/print"), false) +
                h2::data(1, printBody(printerPort, "never printed").substr(0, 40), false) + h2::rstStream(1, 0x8) +
                h2::headers(3, h2::requestHeaders("GET", "/health"), true));
    if (!answered(client, 3)) {
      failures.add("after a reset stream the connection gave no answer");
    }
  }
  {
    H2Client client(port);
    client.send(h2::preface() + h2::headers(1, h2::requestHeaders("POST", "/print"), false) +
                h2::data(1, "{\"data_base64\":", false));
    client.drop();
  }
}

TEST(Soak, HTTP2ConnectionsAndStreamsLeaveNothingBehind) {
  if (!raiseDescriptorLimit(4096)) {
    GTEST_SKIP() << "cannot raise the descriptor limit to 4096";
  }
  TempDir home;
  const int port = freePort();
  AgentProcess agent({"-port", std::to_string(port), "-tls-dir", home.path() + "/certs", "-allow-port",
                      testsupport::kLoopbackPrinterPorts},
                     {{"HOME", home.path()}});
  ASSERT_TRUE(agent.waitListening(port)) << agent.stderrText();
  LoopbackPrinter printer;
  const std::string origin = "https://127.0.0.1:" + std::to_string(port);

  // Every job is the same: h2load sends one body for all its requests.
  std::string job = "h2 soak job\n";
  for (std::size_t i = 0; job.size() < (24U << 10); ++i) {
    job.push_back(static_cast<char>((i * 131) & 0xFF));
  }
  const std::string jobFile = home.path() + "/job.json";
  const std::string badFile = home.path() + "/bad.json";
  std::ofstream(jobFile, std::ios::binary) << printBody(printer.port(), job);
  std::ofstream(badFile, std::ios::binary) << R"({"conn_type":"lan","address":"127.0.0.1","data_base64":"@@"})";

  // One round of everything first, so that what the agent sets up once counts as idle.
  Failures failures;
  const LoadCounts warm = h2load({"-n", "2", "-c", "1", "-d", jobFile, origin + "/print"});
  ASSERT_EQ(warm.status2xx, 2) << warm.output;
  misbehave(port, printer.port(), failures);
  ASSERT_EQ(printer.waitJobs(2).size(), 2U);
  const Holdings idle = atRest(agent.pid());

  // Idle connections: half have asked once on stream 1, half only finished the handshake.
  constexpr int kIdleH2 = 300;
  std::vector<std::unique_ptr<H2Client>> idleClients;
  for (int i = 0; i < kIdleH2; ++i) {
    auto client = std::make_unique<H2Client>(port, kIdleSources[i % std::size(kIdleSources)]);
    if (i % 2 == 0) {
      client->send(h2::preface() + h2::headers(1, h2::requestHeaders("GET", "/health"), true));
      if (!answered(*client, 1)) {
        failures.add("idle connection " + std::to_string(i) + " got no answer");
      }
    }
    idleClients.push_back(std::move(client));
  }

  // Side by side: many streams of health checks, prints, malformed prints and misbehaving
  // clients.
  const int scale = kSanitizedBuild ? 5 : 1;
  const long healthChecks = 20000 / scale;
  const long prints = 400 / scale;
  const long badPrints = 4000 / scale;
  LoadCounts health;
  LoadCounts printed;
  LoadCounts rejected;
  std::vector<std::thread> load;
  load.emplace_back([&] {
    health = h2load({"-n", std::to_string(healthChecks), "-c", "16", "-m", "10", origin + "/health"});
  });
  load.emplace_back([&] {
    printed = h2load({"-n", std::to_string(prints), "-c", "4", "-m", "4", "-d", jobFile, origin + "/print"});
  });
  load.emplace_back([&] {
    rejected = h2load({"-n", std::to_string(badPrints), "-c", "4", "-m", "10", "-d", badFile, origin + "/print"});
  });
  load.emplace_back([&] {
    for (int i = 0; i < 40 / scale; ++i) {
      try {
        misbehave(port, printer.port(), failures);
      } catch (const std::exception& e) {
        failures.add(std::string("misbehaving client: ") + e.what());
      }
    }
  });
  for (auto& thread : load) {
    thread.join();
  }
  EXPECT_EQ(health.status2xx, healthChecks) << health.output;
  EXPECT_EQ(printed.status2xx, prints) << printed.output;
  EXPECT_EQ(rejected.status4xx, badPrints) << rejected.output;
  EXPECT_EQ(failures.count(), 0) << failures.summary();

  // Every print arrived whole; the ones reset or cut off never reached the printer.
  const std::vector<std::string> arrived = printer.waitJobs(2 + static_cast<std::size_t>(prints), 60s);
  EXPECT_EQ(arrived.size(), 2 + static_cast<std::size_t>(prints));
  EXPECT_EQ(std::count(arrived.begin(), arrived.end(), job), static_cast<long>(arrived.size()))
      << "the printer got other bytes than were sent";
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(printer.accepted(), arrived.size());

  // The idle connections are still served, on a new stream or their first.
  for (int i = 0; i < kIdleH2; i += 15) {
    const std::uint32_t stream = i % 2 == 0 ? 3 : 1;
    idleClients[i]->send((i % 2 == 0 ? std::string() : h2::preface()) +
                         h2::headers(stream, h2::requestHeaders("GET", "/health"), true));
    EXPECT_TRUE(answered(*idleClients[i], stream)) << "idle connection " << i;
  }
  idleClients.clear();
  const CommandOutput after = runCommand({"curl", "-sS", "--http2", "--cacert", home.path() + "/certs/ca.pem",
                                          "-o", "/dev/null", "-w", "%{http_code} %{http_version}", origin + "/health"});
  EXPECT_EQ(after.out, "200 2");

  const Holdings rest = settle(agent.pid(), [&](const Holdings& h) {
    return h.descriptors <= idle.descriptors && h.residentKiB <= idle.residentKiB + kNearIdleKiB;
  });
  std::printf("agent resident memory %ld KiB idle, %ld KiB after; descriptors %ld idle, %ld after\n",
              idle.residentKiB, rest.residentKiB, idle.descriptors, rest.descriptors);
  EXPECT_EQ(rest.descriptors, idle.descriptors);
  if (!kSanitizedBuild) {
    EXPECT_LE(rest.residentKiB, idle.residentKiB + kNearIdleKiB);
  }
  EXPECT_FALSE(agent.waitExit(0ms).has_value()) << agent.stderrText();
}

}  // namespace
}  // namespace agenttest
