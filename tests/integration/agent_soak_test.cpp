// A busy stretch for the real agent: a thousand idle keep-alive connections stay open while
// workers send health checks, preflights, prints to a loopback printer and malformed requests
// side by side. Afterwards every print has arrived whole, the idle connections and the agent
// still answer, and the agent's descriptors and memory are back where they were when it idled.
// The same over HTTP/2: idle TLS connections, h2load streams of health checks, prints and
// malformed prints, and clients that send garbage, reset streams or vanish mid-stream.
// Bounded in count (rounds per worker, requests per load run) and in time.

#include "agent_process.hpp"
#include "h2_client.hpp"
#include "print_job.hpp"
#include "printer_sink.hpp"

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

constexpr int kIdleConnections = 1000;
constexpr int kWorkers = 6;
// A sanitizer makes each request many times dearer; its run looks for faults, not for growth.
constexpr int kRoundsPerWorker = kSanitizedBuild ? 60 : 300;
constexpr auto kTimeBound = 120s;
// How far above its idle figure the agent's resident memory may stay after a busy stretch.
// Asio keeps the record of every descriptor it has watched (a few hundred bytes each) for
// reuse, so after a thousand connections at once about a thousand of them stay, spread over
// the heap, and the pages between them stay too: about 4 MiB here, the same after every
// further thousand. Print data kept by mistake would pass this many times over; connections
// kept by mistake show in the descriptor count.
constexpr long kNearIdleKiB = 6 << 10;

// What the agent holds: resident memory and open descriptors.
struct Holdings {
  long residentKiB = 0;
  long descriptors = 0;
};

Holdings holdingsOf(pid_t pid) {
  Holdings h;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) {
      h.residentKiB = std::stol(line.substr(6));
    }
  }
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++h.descriptors;
  }
  return h;
}

// Waits (within a limit) until the agent's holdings satisfy the condition; gives the last ones.
Holdings settle(pid_t pid, const std::function<bool(const Holdings&)>& settled) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  Holdings h = holdingsOf(pid);
  while (!settled(h) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    h = holdingsOf(pid);
  }
  return h;
}

// The agent's holdings once they have stopped changing: the same descriptor count for half a
// second (connections the test has just closed take a moment to go on the agent's side).
Holdings atRest(pid_t pid) {
  Holdings last = holdingsOf(pid);
  int steady = 0;
  for (int i = 0; i < 100 && steady < 5; ++i) {
    std::this_thread::sleep_for(100ms);
    const Holdings now = holdingsOf(pid);
    steady = now.descriptors == last.descriptors ? steady + 1 : 0;
    last = now;
  }
  return last;
}

// Raises this process's descriptor limit, which the agent inherits; false when it cannot reach
// what the test needs.
bool raiseDescriptorLimit(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return false;
  }
  if (limit.rlim_cur >= wanted) {
    return true;
  }
  if (limit.rlim_max < wanted && ::geteuid() == 0) {
    limit.rlim_max = wanted;
  }
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= wanted;
}

std::string request(const std::string& method, const std::string& path, const std::string& body = {},
                    const std::string& extraHeaders = {}) {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders +
         (body.empty() && method != "POST" ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n") + "\r\n" +
         body;
}

// A print job of its own for each worker and round: a line naming it, then bytes of every
// value, 1 to 48 KiB in all.
std::string jobFor(int worker, int round) {
  std::string job = "job " + std::to_string(worker) + "/" + std::to_string(round) + "\n";
  const std::size_t size = 1 + static_cast<std::size_t>((worker * 7919 + round * 104729) % (48 << 10));
  for (std::size_t i = 0; job.size() < size; ++i) {
    job.push_back(static_cast<char>((i * 31 + static_cast<std::size_t>(round)) & 0xFF));
  }
  return job;
}

// Failures seen by the workers, reported together at the end.
class Failures {
 public:
  void add(std::string what) {
    std::lock_guard lock(mutex_);
    if (list_.size() < 20) {
      list_.push_back(std::move(what));
    }
    ++count_;
  }
  [[nodiscard]] std::string summary() const {
    std::lock_guard lock(mutex_);
    std::string out = std::to_string(count_) + " failures";
    for (const auto& f : list_) {
      out += "\n  " + f;
    }
    return out;
  }
  [[nodiscard]] int count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> list_;
  int count_ = 0;
};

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
  AgentProcess agent({"-no-tls", "-port", std::to_string(port), "-tls-dir", home.path() + "/certs"},
                     {{"HOME", home.path()}});
  ASSERT_TRUE(agent.waitListening(port)) << agent.stderrText();
  PrinterSink printer;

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
    auto client = std::make_unique<RawClient>(port);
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

// ---- HTTP/2 ----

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
  AgentProcess agent({"-port", std::to_string(port), "-tls-dir", home.path() + "/certs"}, {{"HOME", home.path()}});
  ASSERT_TRUE(agent.waitListening(port)) << agent.stderrText();
  PrinterSink printer;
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
    auto client = std::make_unique<H2Client>(port);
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
