// A busy stretch for the real agent: a thousand idle keep-alive connections stay open while
// workers send health checks, preflights, prints to a loopback printer and malformed requests
// side by side. Afterwards every print has arrived whole, the idle connections and the agent
// still answer, and the agent's descriptors and memory are back where they were when it idled.
// Bounded in count (rounds per worker, requests per load run) and in time.

#include "harness.hpp"
#include "print_job.hpp"
#include "soak.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

namespace agenttest {
namespace {
using namespace std::chrono_literals;
using namespace soak;

struct Expected {
  int status;
  std::string bodyPart;  // text the body must hold
};

// One round of a worker: well-formed requests on its keep-alive connection, malformed ones on
// connections of their own.
void round(int port, int printerPort, int worker, int r, std::unique_ptr<RawClient>& conn, Failures& failures,
           std::vector<std::string>& printed) {
  const auto where = [&](const std::string& what) {
    return "worker " + std::to_string(worker) + " round " + std::to_string(r) + ": " + what;
  };
  const auto onKeepAlive = [&](const std::string& name, const std::string& req, const Expected& want) {
    if (!conn) {
      conn = std::make_unique<RawClient>(port);
    }
    conn->send(req);
    const HTTPResponse res = parseResponse(conn->readResponse(30s));
    if (res.status != want.status || res.body.find(want.bodyPart) == std::string::npos) {
      failures.add(where(name + " gave " + std::to_string(res.status) + " " + res.body));
      conn.reset();
    }
  };
  const auto onItsOwn = [&](const std::string& name, const std::string& bytes, bool halfClose,
                            const std::string& wantStart) {
    RawClient client(port);
    client.send(bytes);
    if (halfClose) {
      client.closeWrite();
    }
    const std::string answer = client.readAll(30s);
    if (!answer.starts_with(wantStart)) {
      failures.add(where(name + " gave " + answer.substr(0, 80)));
    }
  };

  onKeepAlive("health", request("GET", "/health"), {200, "\"ok\":true"});
  onKeepAlive("preflight",
              request("OPTIONS", "/print", {},
                      "Origin: https://pos.example\r\nAccess-Control-Request-Method: POST\r\n"
                      "Access-Control-Request-Headers: content-type\r\n"),
              {204, ""});
  const std::string job = jobFor(worker, r);
  onKeepAlive("print", request("POST", "/print", printBody(printerPort, job)), {200, "\"printed\":true"});
  printed.push_back(job);
  onKeepAlive("bad json", request("POST", "/print", R"({"conn_type":"lan","data_base64":)"), {400, "invalid json"});
  onKeepAlive("bad base64",
              request("POST", "/print", R"({"address":"127.0.0.1","data_base64":")" + std::string(job.size(), '!') + "\"}"),
              {400, "data_base64 required"});
  onKeepAlive("unknown method", request("DELETE", "/print"), {405, "method not allowed"});

  onItsOwn("truncated body", request("POST", "/print", printBody(printerPort, job)).substr(0, 120), true, "");
  onItsOwn("invalid method", "G=T /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false, "HTTP/1.1 400 ");
  onItsOwn("oversized headers", request("GET", "/health", {}, "X-Big: " + std::string(70 << 10, 'a') + "\r\n"), false,
           "HTTP/1.1 431 ");
  onItsOwn("garbage", std::string("\x16\x03\x01\x02\x00 not http\r\n\r\n", 18), false, "HTTP/1.1 400 ");
}

TEST(Soak, AThousandIdleConnectionsAndMixedTrafficLeaveNothingBehind) {
  // Both ends of every connection live on this machine: this process and the agent each hold
  // one descriptor per connection, and a few more.
  if (!raiseDescriptorLimit(4096)) {
    GTEST_SKIP() << "cannot raise the descriptor limit to 4096";
  }
  TempDir home;
  const int port = freePort();
  AgentProcess agent({"-no-tls", "-port", std::to_string(port), "-tls-dir", home.path() + "/certs", "-allow-port",
                      testsupport::kLoopbackPrinterPorts},
                     {{"HOME", home.path()}});
  ASSERT_TRUE(agent.waitListening(port)) << agent.stderrText();
  LoopbackPrinter printer;

  // One request of every kind first, so that what the agent sets up once (the resolver's
  // thread, buffers kept for reuse) counts as idle.
  Failures failures;
  std::vector<std::string> printed;
  {
    std::unique_ptr<RawClient> conn;
    round(port, printer.port(), kWorkers, 0, conn, failures, printed);
  }
  ASSERT_EQ(printer.waitJobs(1).size(), 1U);
  const Holdings idle = atRest(agent.pid());

  // The idle connections: half have asked once and wait with the connection kept alive, half
  // never said anything.
  std::vector<std::unique_ptr<RawClient>> idleClients;
  for (int i = 0; i < kIdleConnections; ++i) {
    auto client = std::make_unique<RawClient>(port, kIdleSources[i % std::size(kIdleSources)]);
    if (i % 2 == 0) {
      client->send(request("GET", "/health"));
      if (parseResponse(client->readResponse()).status != 200) {
        failures.add("idle connection " + std::to_string(i) + " got no answer");
      }
    }
    idleClients.push_back(std::move(client));
  }
  const Holdings busy =
      settle(agent.pid(), [&](const Holdings& h) { return h.descriptors >= idle.descriptors + kIdleConnections; });
  EXPECT_GE(busy.descriptors, idle.descriptors + kIdleConnections);

  const auto deadline = std::chrono::steady_clock::now() + kTimeBound;
  std::vector<std::vector<std::string>> printedBy(kWorkers);
  std::atomic<int> rounds{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      std::unique_ptr<RawClient> conn;
      for (int r = 0; r < kRoundsPerWorker && std::chrono::steady_clock::now() < deadline; ++r) {
        try {
          round(port, printer.port(), w, r, conn, failures, printedBy[w]);
        } catch (const std::exception& e) {
          failures.add("worker " + std::to_string(w) + " round " + std::to_string(r) + ": " + e.what());
          conn.reset();
        }
        ++rounds;
      }
    });
  }
  // The agent's largest resident memory while the workers run, for the record.
  long peakKiB = busy.residentKiB;
  while (rounds.load() < kWorkers * kRoundsPerWorker && std::chrono::steady_clock::now() < deadline) {
    peakKiB = std::max(peakKiB, holdingsOf(agent.pid()).residentKiB);
    std::this_thread::sleep_for(50ms);
  }
  for (auto& worker : workers) {
    worker.join();
  }
  for (const auto& jobs : printedBy) {
    printed.insert(printed.end(), jobs.begin(), jobs.end());
  }
  EXPECT_EQ(failures.count(), 0) << failures.summary();

  // Every print arrived, byte for byte, each on a connection of its own.
  std::vector<std::string> arrived = printer.waitJobs(printed.size(), 60s);
  std::sort(arrived.begin(), arrived.end());
  std::sort(printed.begin(), printed.end());
  EXPECT_EQ(arrived.size(), printed.size());
  EXPECT_TRUE(arrived == printed) << "the printer got other bytes than were sent";

  // The idle connections are still served, whether they had asked before or not.
  for (int i = 0; i < kIdleConnections; i += 50) {
    idleClients[i]->send(request("GET", "/health"));
    EXPECT_EQ(parseResponse(idleClients[i]->readResponse(30s)).status, 200) << "idle connection " << i;
  }
  idleClients.clear();
  {
    RawClient client(port);
    client.send(request("GET", "/health"));
    EXPECT_EQ(parseResponse(client.readResponse(30s)).status, 200);
  }

  // One address holding its cap: its next connection is closed at once, others are served.
  std::vector<std::unique_ptr<RawClient>> crowd;
  for (std::size_t i = 0; i < kPerAddressCap; ++i) {
    crowd.push_back(std::make_unique<RawClient>(port, "127.0.0.9"));
  }
  {
    RawClient over(port, "127.0.0.9");
    EXPECT_TRUE(over.closedByPeer(30s));
    RawClient other(port);
    other.send(request("GET", "/health"));
    EXPECT_EQ(parseResponse(other.readResponse(30s)).status, 200);
  }
  crowd.back()->send(request("GET", "/health"));
  EXPECT_EQ(parseResponse(crowd.back()->readResponse(30s)).status, 200);
  crowd.clear();

  // Back to idle: the same descriptors as before, and resident memory near its idle figure
  // once the agent has given back what the busy stretch freed.
  const Holdings after = settle(agent.pid(), [&](const Holdings& h) {
    return h.descriptors <= idle.descriptors && h.residentKiB <= idle.residentKiB + kNearIdleKiB;
  });
  std::printf("%d rounds; agent resident memory %ld KiB idle, %ld KiB with the idle connections, %ld KiB at most "
              "under traffic, %ld KiB after; descriptors %ld idle, %ld with the idle connections, %ld after\n",
              rounds.load(), idle.residentKiB, busy.residentKiB, peakKiB, after.residentKiB, idle.descriptors,
              busy.descriptors, after.descriptors);
  EXPECT_EQ(after.descriptors, idle.descriptors);
  // A sanitizer's runtime holds back freed memory for its own checks.
  if (!kSanitizedBuild) {
    EXPECT_LE(after.residentKiB, idle.residentKiB + kNearIdleKiB)
        << "idle " << idle.residentKiB << " KiB, busy " << busy.residentKiB << " KiB";
  }
  EXPECT_FALSE(agent.waitExit(0ms).has_value()) << agent.stderrText();
}

}  // namespace
}  // namespace agenttest
