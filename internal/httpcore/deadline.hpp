#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include <chrono>
#include <functional>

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
/// while the deadline lies ahead; only a deadline closer than that re-arms it. Used from the
/// connection's executor only.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Deadline(const boost::asio::any_io_executor& executor, Clock::duration granularity = Clock::duration::max())
      : timer_(executor, Clock::time_point::max()), granularity_(granularity) {}
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  /// The deadline is now plus the limit.
  void after(Clock::duration limit) { at(Clock::now() + limit); }
  /// The deadline is the moment given.
  void at(Clock::time_point when) {
    deadline_ = when;
    if (when < armed_) {
      timer_.cancel();
    }
  }
  /// The deadline is the moment given, unless it is earlier already.
  void by(Clock::time_point when) {
    if (when < deadline_) {
      at(when);
    }
  }
  /// No deadline until the next one is set.
  void clear() { deadline_ = Clock::time_point::max(); }
  [[nodiscard]] Clock::time_point when() const { return deadline_; }

  /// Ends the watch.
  void stop() {
    stopped_ = true;
    timer_.cancel();
  }

  /// Waits until stop(), calling onPassed each time the deadline passes; onPassed sets the next
  /// deadline (or clears it, or stops the watch).
  boost::asio::awaitable<void> watch(std::function<void()> onPassed) {
    while (!stopped_) {
      const Clock::time_point now = Clock::now();
      armed_ = deadline_ - now > granularity_ ? now + granularity_ : deadline_;
      timer_.expires_at(armed_);
      co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (!stopped_ && Clock::now() >= deadline_) {
        onPassed();
      }
    }
  }

  /// The watch for a connection whose every limit ends it: once the deadline passes, the
  /// stream's transport is shut and the watch ends.
  template <class Stream>
  boost::asio::awaitable<void> shutWhenPassed(Stream& stream) {
    return watch([this, &stream] {
      passed_ = true;
      shutdownBoth(stream);
      stop();
    });
  }

  /// Whether shutWhenPassed shut the stream.
  [[nodiscard]] bool passed() const { return passed_; }

 private:
  boost::asio::steady_timer timer_;
  Clock::duration granularity_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armed_ = Clock::time_point::max();
  bool stopped_ = false;
  bool passed_ = false;
};

}  // namespace httpcore
