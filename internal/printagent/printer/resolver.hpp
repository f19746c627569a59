#pragma once

#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace printer {

/// Name lookups for network printers. An IP literal is its own answer and never waits; a name
/// is looked up by the system's resolver on a few threads of the resolver's own, started as
/// lookups need them, several at once, so a lookup that never returns holds one thread and
/// delays only its own job. A caller
/// gives up at its deadline without waiting for the lookup; a lookup whose caller gave up
/// before it started is skipped.
///
/// Shared by every job: the queue of lookups is guarded by a mutex, and each answer is handed
/// back on the executor of the coroutine that asked.
class Resolver {
 public:
  /// Lookups that run at the same time at most.
  static constexpr std::size_t kDefaultThreads = 4;

  explicit Resolver(std::size_t threads = kDefaultThreads);
  /// Lets the threads go without joining them: one may be stuck in the system's lookup.
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  /// The addresses of host, in the order the system gives them, with the port. Fails with the
  /// lookup's error, or with timed_out once the deadline passes.
  boost::asio::awaitable<base::Result<std::vector<boost::asio::ip::tcp::endpoint>>> resolve(
      std::string host, std::uint16_t port, std::chrono::steady_clock::time_point deadline);

  struct Lookup;
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace printer
