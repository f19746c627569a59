#pragma once

// What the soak tests share: their bounds, the agent's holdings (resident memory, descriptors)
// read from /proc, the descriptor limit, the requests and print jobs the workers send, and the
// failures the workers collect.

#include "harness.hpp"

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace agenttest::soak {
using namespace std::chrono_literals;

inline constexpr int kIdleConnections = 1000;
// The agent serves at most 256 connections from one address: idle connections come from
// several (all of 127.0.0.0/8 is this machine), the workers from 127.0.0.1.
inline constexpr const char* kIdleSources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
inline constexpr std::size_t kPerAddressCap = 256;
inline constexpr int kWorkers = 6;
// A sanitizer makes each request many times dearer; its run looks for faults, not for growth.
inline constexpr int kRoundsPerWorker = kSanitizedBuild ? 60 : 300;
inline constexpr auto kTimeBound = 120s;
// How far above its idle figure the agent's resident memory may stay after a busy stretch.
// Asio keeps the record of every descriptor it has watched (a few hundred bytes each) for
// reuse, so after a thousand connections at once about a thousand of them stay, spread over
// the heap, and the pages between them stay too: about 4 MiB here, the same after every
// further thousand. Print data kept by mistake would pass this many times over; connections
// kept by mistake show in the descriptor count.
inline constexpr long kNearIdleKiB = 6 << 10;

// What the agent holds: resident memory, its private writable address space (what it has
// reserved, touched or not) and open descriptors.
struct Holdings {
  long residentKiB = 0;
  long dataKiB = 0;
  long descriptors = 0;
};

inline Holdings holdingsOf(pid_t pid) {
  Holdings h;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) {
      h.residentKiB = std::stol(line.substr(6));
    } else if (line.starts_with("VmData:")) {
      h.dataKiB = std::stol(line.substr(7));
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
inline Holdings settle(pid_t pid, const std::function<bool(const Holdings&)>& settled) {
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
inline Holdings atRest(pid_t pid) {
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
inline bool raiseDescriptorLimit(rlim_t wanted) {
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

inline std::string request(const std::string& method, const std::string& path, const std::string& body = {},
                    const std::string& extraHeaders = {}) {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders +
         (body.empty() && method != "POST" ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n") + "\r\n" +
         body;
}

// A print job of its own for each worker and round: a line naming it, then bytes of every
// value, 1 to 48 KiB in all.
inline std::string jobFor(int worker, int round) {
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

}  // namespace agenttest::soak
