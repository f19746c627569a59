#include "httpcore/connection_caps.hpp"

#include "base/log.hpp"

#include <sys/resource.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <string>
#include <vector>

namespace httpcore {

namespace {

// Descriptors kept back from connections: the listener, standard streams, the event loop's own,
// printer connections, lp and lpstat pipes, certificate files. Half of a small limit.
constexpr rlim_t kReserve = 128;
// What each io thread holds open besides its connections: its event queue (epoll, kqueue), the
// descriptor that wakes it and its timer.
constexpr std::size_t kDescriptorsPerIoThread = 3;
// The largest soft limit macOS takes when the hard limit is unlimited (OPEN_MAX).
constexpr rlim_t kLargestFiniteLimit = 10240;

// The open-files soft limit after raising it as far as the hard limit allows.
rlim_t raiseOpenFiles() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return RLIM_INFINITY;
  }
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      raised.rlim_cur = std::min(limit.rlim_max, std::max(limit.rlim_cur, kLargestFiniteLimit));
      ::setrlimit(RLIMIT_NOFILE, &raised);
    }
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

}  // namespace

OpenFilesFit fitToOpenFiles(Limits limits, std::size_t ioThreads) {
  const rlim_t open = raiseOpenFiles();
  if (open == RLIM_INFINITY) {
    return {limits, ioThreads};
  }
  // The io threads' own descriptors take at most an eighth of the limit.
  const std::size_t threads =
      std::min(ioThreads, std::max<std::size_t>(1, static_cast<std::size_t>(open) / (8 * kDescriptorsPerIoThread)));
  const std::size_t room = static_cast<std::size_t>(open - std::min(kReserve, open / 2));
  std::vector<std::string> shrunk;
  if (limits.connections > room) {
    const std::size_t perAddress = std::max<std::size_t>(
        1, limits.connectionsPerAddress * room / std::max<std::size_t>(1, limits.connections));
    limits.connections = std::max<std::size_t>(1, room);
    limits.connectionsPerAddress = std::min(limits.connectionsPerAddress, perAddress);
    shrunk.push_back(fmt::format("serving at most {} connections, {} from one address", limits.connections,
                                 limits.connectionsPerAddress));
  }
  if (threads < ioThreads) {
    shrunk.push_back(fmt::format("on {} io thread{} instead of {}", threads, threads == 1 ? "" : "s", ioThreads));
  }
  if (!shrunk.empty()) {
    base::Logf("http: open files limited to {}: {}", static_cast<unsigned long long>(open), fmt::join(shrunk, ", "));
  }
  return {limits, threads};
}

std::string ConnectionCaps::admit(const boost::asio::ip::address& address) {
  const std::lock_guard lock(mutex_);
  if (open_ >= total_) {
    return fmt::format("{} connections in all", total_);
  }
  std::size_t& fromAddress = byAddress_[address];
  if (fromAddress >= perAddress_) {
    return fmt::format("{} connections from that address", perAddress_);
  }
  ++fromAddress;
  ++open_;
  return {};
}

void ConnectionCaps::release(const boost::asio::ip::address& address) {
  const std::lock_guard lock(mutex_);
  const auto it = byAddress_.find(address);
  if (it == byAddress_.end()) {
    return;
  }
  --open_;
  if (--it->second == 0) {
    byAddress_.erase(it);
  }
}

}  // namespace httpcore
