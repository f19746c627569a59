#pragma once

#include "httpcore/service.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace httpcore {

/// What a server opens at most: its connection caps and its io threads, each of which holds a
/// few descriptors of its own (its event queue, its wake-up and its timer).
struct OpenFilesFit {
  Limits limits;
  std::size_t ioThreads = 1;
};

/// Raises this process's open-files limit to its hard limit and gives the connection caps and
/// the number of io threads that fit what it allows, leaving room for what else the agent opens
/// (printer connections, child processes' pipes, certificate files). What had to shrink is
/// logged once, in one line.
OpenFilesFit fitToOpenFiles(Limits limits, std::size_t ioThreads);

/// The connections a server serves at once, in all and per peer address (Limits::connections
/// and Limits::connectionsPerAddress). Connections are counted in where they are accepted and
/// out on whichever io thread they end.
class ConnectionCaps {
 public:
  explicit ConnectionCaps(const Limits& limits)
      : total_(limits.connections), perAddress_(limits.connectionsPerAddress) {}

  /// Counts a new connection from the address in; when that would go over a cap, counts nothing
  /// and says which cap ("1024 connections in all", "256 connections from that address").
  [[nodiscard]] std::string admit(const boost::asio::ip::address& address);
  /// A connection that admit counted in has ended.
  void release(const boost::asio::ip::address& address);

  [[nodiscard]] std::size_t open() const {
    const std::lock_guard lock(mutex_);
    return open_;
  }

 private:
  const std::size_t total_;
  const std::size_t perAddress_;
  mutable std::mutex mutex_;  // guards what follows
  std::size_t open_ = 0;
  std::map<boost::asio::ip::address, std::size_t> byAddress_;
};

}  // namespace httpcore
