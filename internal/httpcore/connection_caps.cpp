#include "httpcore/connection_caps.hpp"

#include "base/log.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace httpcore {

namespace {

// Descriptors kept back from connections: the listener, standard streams, the event loop's own,
// printer connections, lp and lpstat pipes, certificate files. Half of a small limit.
constexpr rlim_t kReserve = 128;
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

Limits fitToOpenFiles(Limits limits) {
  const rlim_t open = raiseOpenFiles();
  if (open == RLIM_INFINITY) {
    return limits;
  }
  const std::size_t room = static_cast<std::size_t>(open - std::min(kReserve, open / 2));
  if (limits.connections <= room) {
    return limits;
  }
  const std::size_t perAddress =
      std::max<std::size_t>(1, limits.connectionsPerAddress * room / std::max<std::size_t>(1, limits.connections));
  limits.connections = std::max<std::size_t>(1, room);
  limits.connectionsPerAddress = std::min(limits.connectionsPerAddress, perAddress);
  base::Logf("http: open files limited to {}: serving at most {} connections, {} from one address",
             static_cast<unsigned long long>(open), limits.connections, limits.connectionsPerAddress);
  return limits;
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
