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
    : quiet_(quiet),
      stride_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(quiet / 16).count()),
      release_(release ? std::move(release) : std::function<void()>(base::ReleaseFreeMemory)) {}

void IdleMemoryRelease::Touch() {
  if (!executor_) {
    return;
  }
  // Every io thread touches many times a second: the latest touch is written only once it has
  // moved on by a sixteenth of the quiet (a stride), so that they seldom write the one line they
  // share.
  const std::chrono::steady_clock::rep now = std::chrono::steady_clock::now().time_since_epoch().count();
  if (now - last_.load(std::memory_order_relaxed) >= stride_) {
    last_.store(now);
  }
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
    // A touch not written is at most a stride after the one that was: the stride is waited too.
    Clock::rep last = last_.load();
    const Clock::duration wait = quiet_ + Clock::duration(stride_);
    for (auto due = Clock::time_point(Clock::duration(last)) + wait; Clock::now() < due;
         due = Clock::time_point(Clock::duration(last)) + wait) {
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
