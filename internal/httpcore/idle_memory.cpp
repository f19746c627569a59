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
  last_ = std::chrono::steady_clock::now();
  if (!waiting_) {
    waiting_ = true;
    asio::co_spawn(*executor_, releaseWhenQuiet(), asio::detached);
  }
}

asio::awaitable<void> IdleMemoryRelease::releaseWhenQuiet() {
  asio::steady_timer timer(*executor_);
  // Each wake-up sleeps until `quiet` after the latest touch, until no touch came meanwhile.
  for (auto due = last_ + quiet_; std::chrono::steady_clock::now() < due; due = last_ + quiet_) {
    timer.expires_at(due);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  waiting_ = false;
  release_();
}

}  // namespace httpcore
