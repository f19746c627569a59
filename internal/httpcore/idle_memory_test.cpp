#include "httpcore/idle_memory.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace httpcore {
namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records when the release came, measured from the first touch.
struct Releases {
  Clock::time_point start = Clock::now();
  std::vector<Clock::duration> at;
  std::function<void()> recorder() {
    return [this] { at.push_back(Clock::now() - start); };
  }
};

// Touches at the given offsets from the start, then runs until the io_context has no work.
void touchAt(boost::asio::io_context& io, IdleMemoryRelease& idle, const std::vector<std::chrono::milliseconds>& offsets) {
  std::vector<std::unique_ptr<boost::asio::steady_timer>> timers;
  for (const auto offset : offsets) {
    auto& timer = timers.emplace_back(std::make_unique<boost::asio::steady_timer>(io, offset));
    timer->async_wait([&idle](boost::system::error_code) { idle.Touch(); });
  }
  io.run();
}

TEST(IdleMemoryRelease, ReleasesOnceAfterTheLastTouchHasBeenQuietLongEnough) {
  struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> touches;
    std::chrono::milliseconds notBefore;  // the last touch plus the quiet time
  };
  const Case cases[] = {
      {"one touch", {0ms}, 100ms},
      {"a burst", {0ms, 1ms, 2ms, 3ms}, 103ms},
      {"touches that keep putting it off", {0ms, 60ms, 120ms, 180ms}, 280ms},
  };
  for (const Case& c : cases) {
    boost::asio::io_context io;
    Releases releases;
    IdleMemoryRelease idle(100ms, releases.recorder());
    idle.Start(io.get_executor());
    touchAt(io, idle, c.touches);
    ASSERT_EQ(releases.at.size(), 1U) << c.name;
    EXPECT_GE(releases.at[0], c.notBefore) << c.name;
  }
}

TEST(IdleMemoryRelease, TouchesSpacedWiderThanTheQuietTimeReleaseEachTime) {
  boost::asio::io_context io;
  Releases releases;
  IdleMemoryRelease idle(50ms, releases.recorder());
  idle.Start(io.get_executor());
  touchAt(io, idle, {0ms, 200ms});
  ASSERT_EQ(releases.at.size(), 2U);
  EXPECT_GE(releases.at[1], 250ms);
}

TEST(IdleMemoryRelease, NothingHappensWithoutATouchOrBeforeStart) {
  boost::asio::io_context io;
  Releases releases;
  IdleMemoryRelease idle(10ms, releases.recorder());
  idle.Touch();  // not started: no timer, nothing to run
  EXPECT_EQ(io.run(), 0U);
  idle.Start(io.get_executor());
  io.restart();
  EXPECT_EQ(io.run(), 0U);  // started but never touched: an idle server keeps no timer
  EXPECT_TRUE(releases.at.empty());
}

}  // namespace
}  // namespace httpcore
