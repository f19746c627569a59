#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

namespace httpcore {

/// Ends both directions of the stream's transport, so whatever waits on it (a read, a write)
/// ends too.
template <class Stream>
void shutdownBoth(Stream& stream) {
  auto& lowest = boost::beast::get_lowest_layer(stream);
  boost::system::error_code ignored;
  if constexpr (requires { lowest.shutdown(boost::asio::socket_base::shutdown_both, ignored); }) {
    lowest.shutdown(boost::asio::socket_base::shutdown_both, ignored);
  } else {
    lowest.close();
  }
}

/// A connection's one deadline, moved by its session from step to step, and the watch that acts
/// when it passes. Moving the deadline costs no timer operation: the timer is armed no further
/// ahead than the granularity (the shortest limit the session sets), wakes, and waits again
/// while the deadline lies ahead; only a deadline closer than that re-arms it. The watch is a
/// timer wait and its handler, no task of its own, so a waiting connection holds little. Used
/// from the connection's executor only.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Deadline(const boost::asio::any_io_executor& executor, Clock::duration granularity = Clock::duration::max())
      : watch_(std::make_shared<Watch>(executor, granularity)) {}
  ~Deadline() {
    try {
      stop();
    } catch (const boost::system::system_error&) {
      // Cancelling a timer fails only if the reactor does; the watch's handler then finds it
      // stopped all the same.
    }
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  /// The deadline is now plus the limit.
  void after(Clock::duration limit) { at(Clock::now() + limit); }
  /// The deadline is the moment given.
  void at(Clock::time_point when) {
    watch_->deadline = when;
    if (when < watch_->armed) {
      watch_->timer.cancel();
    }
  }
  /// The deadline is the moment given, unless it is earlier already.
  void by(Clock::time_point when) {
    if (when < watch_->deadline) {
      at(when);
    }
  }
  /// No deadline until the next one is set.
  void clear() { watch_->deadline = Clock::time_point::max(); }
  [[nodiscard]] Clock::time_point when() const { return watch_->deadline; }

  /// Ends the watch; onPassed is not called again.
  void stop() {
    watch_->stopped = true;
    watch_->onPassed = nullptr;
    watch_->timer.cancel();
  }

  /// Watches from now until stop(), calling onPassed each time the deadline passes; onPassed
  /// sets the next deadline (or clears it, or stops the watch).
  void watch(std::function<void()> onPassed) {
    watch_->onPassed = std::move(onPassed);
    arm(watch_);
  }

  /// The watch for a connection whose every limit ends it: once the deadline passes, the
  /// stream's transport is shut and the watch ends.
  template <class Stream>
  void shutWhenPassed(Stream& stream) {
    watch([this, &stream] {
      watch_->passed = true;
      shutdownBoth(stream);
      stop();
    });
  }

  /// Whether shutWhenPassed shut the stream.
  [[nodiscard]] bool passed() const { return watch_->passed; }

 private:
  // Shared with the timer's handler, which may run after the Deadline has gone (to be told that
  // its wait was cancelled).
  struct Watch {
    Watch(const boost::asio::any_io_executor& executor, Clock::duration every)
        : timer(executor, Clock::time_point::max()), granularity(every) {}
    boost::asio::steady_timer timer;
    Clock::duration granularity;
    Clock::time_point deadline = Clock::time_point::max();
    Clock::time_point armed = Clock::time_point::max();
    std::function<void()> onPassed;
    bool stopped = false;
    bool passed = false;
  };

  static void arm(std::shared_ptr<Watch> watch) {
    const Clock::time_point now = Clock::now();
    watch->armed = watch->deadline - now > watch->granularity ? now + watch->granularity : watch->deadline;
    watch->timer.expires_at(watch->armed);
    Watch& waiting = *watch;
    waiting.timer.async_wait([watch = std::move(watch)](const boost::system::error_code&) mutable {
      if (watch->stopped) {
        return;
      }
      if (Clock::now() >= watch->deadline) {
        // Kept for the call: onPassed may stop the watch, which lets it go.
        const std::function<void()> onPassed = watch->onPassed;
        onPassed();
      }
      if (!watch->stopped) {
        arm(std::move(watch));
      }
    });
  }

  std::shared_ptr<Watch> watch_;
};

}  // namespace httpcore
