#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

namespace httpcore {

/// Gives the system back what a busy stretch left in the allocator once the server has been
/// quiet for a while. Each Touch (a request answered, a connection ended) puts the release
/// off; it comes when `quiet` (and at most a sixteenth more) has passed without one, and only
/// after some activity, so an idle agent never wakes for it. Touched from any thread; the
/// release runs on the executor that Start gives.
class IdleMemoryRelease {
 public:
  /// `release` is what gives the memory back (base::ReleaseFreeMemory unless a test says).
  explicit IdleMemoryRelease(std::chrono::milliseconds quiet = std::chrono::seconds(2),
                             std::function<void()> release = {});

  /// Watches on the executor from now on; Touch does nothing before (a server answering
  /// requests outside a listener keeps no timer). A `release` given here replaces the one the
  /// constructor had.
  void Start(boost::asio::any_io_executor executor, std::function<void()> release = {}) {
    if (release) {
      release_ = std::move(release);
    }
    executor_ = std::move(executor);
  }

  void Touch();

 private:
  boost::asio::awaitable<void> releaseWhenQuiet();

  std::chrono::milliseconds quiet_;
  std::chrono::steady_clock::rep stride_;  // a sixteenth of quiet_, in the clock's ticks
  std::function<void()> release_;
  std::optional<boost::asio::any_io_executor> executor_;
  std::atomic<std::chrono::steady_clock::rep> last_{0};  // the latest touch, since the clock's epoch
  std::atomic<bool> waiting_{false};                      // a task watches for the quiet
};

}  // namespace httpcore
