#include "httpcore/idle_memory.hpp"

#include "base/memory.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace httpcore {
namespace asio = boost::asio;

IdleMemoryRelease::IdleMemoryRelease(std::chrono::milliseconds quiet, std::function<void()> release)
    : quiet_(quiet), release_(release ? std::move(release) : std::function<void()>(base::ReleaseFreeMemory)) {}

void IdleMemoryRelease::Touch() {
  if (!executor_) {
    return;
  }
  last_.store(std::chrono::steady_clock::now().time_since_epoch().count());
  // Read after the store: either this touch starts a watch or the watch ending sees the touch.
  if (!waiting_.load() && !waiting_.exchange(true)) {
    asio::co_spawn(*executor_, releaseWhenQuiet(), asio::detached);
  }
}

asio::awaitable<void> IdleMemoryRelease::releaseWhenQuiet() {
  using Clock = std::chrono::steady_clock;
  asio::steady_timer timer(*executor_);
  for (;;) {
    // Each wake-up sleeps until `quiet` after the latest touch, until no touch came meanwhile.
    Clock::rep last = last_.load();
    for (auto due = Clock::time_point(Clock::duration(last)) + quiet_; Clock::now() < due;
         due = Clock::time_point(Clock::duration(last)) + quiet_) {
      timer.expires_at(due);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      last = last_.load();
    }
    waiting_.store(false);
    if (last_.load() == last) {
      break;
    }
    // A touch came as the watch ended. When it saw the watch still on, nobody watches for it
    // but this task, which goes on; otherwise the watch it started takes over.
    if (waiting_.exchange(true)) {
      co_return;
    }
  }
  release_();
}

}  // namespace httpcore
