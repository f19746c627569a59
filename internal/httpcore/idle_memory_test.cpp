#include "httpcore/idle_memory.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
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
  // Not every one of these is written down; together they still put the release off.
  std::vector<std::chrono::milliseconds> closeTouches;
  for (auto at = 0ms; at <= 300ms; at += 5ms) {
    closeTouches.push_back(at);
  }
  const Case cases[] = {
      {"one touch", {0ms}, 100ms},
      {"a burst", {0ms, 1ms, 2ms, 3ms}, 103ms},
      {"touches that keep putting it off", {0ms, 60ms, 120ms, 180ms}, 280ms},
      {"touches closer together than a sixteenth of the quiet", closeTouches, 400ms},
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

TEST(IdleMemoryRelease, TouchesFromOtherThreadsEndInAReleaseAfterTheLastOfThem) {
  // Four threads touch again and again while the release's own thread watches, in rounds with a
  // quiet time between them: every round ends in a release that comes after its last touch,
  // however the touches and the end of a watch meet.
  boost::asio::io_context io;
  std::atomic<int> released = 0;
  std::atomic<Clock::rep> lastRelease = 0;
  IdleMemoryRelease idle(5ms, [&] {
    lastRelease = Clock::now().time_since_epoch().count();
    ++released;
  });
  idle.Start(io.get_executor());
  auto work = boost::asio::make_work_guard(io);
  std::thread watching([&] { io.run(); });
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<Clock::rep> lastTouch = 0;
    std::vector<std::thread> touching;
    touching.reserve(4);
    for (int t = 0; t < 4; ++t) {
      touching.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          // Taken before the touch, so that the release it waits for comes after it.
          const Clock::rep now = Clock::now().time_since_epoch().count();
          Clock::rep seen = lastTouch.load();
          while (seen < now && !lastTouch.compare_exchange_weak(seen, now)) {
          }
          idle.Touch();
          if (i % 50 == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(5200));
          }
        }
      });
    }
    for (std::thread& thread : touching) {
      thread.join();
    }
    // The release after the round's last touch comes once the quiet time has passed.
    for (int i = 0; i < 500 && lastRelease.load() <= lastTouch.load(); ++i) {
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_GT(lastRelease.load(), lastTouch.load()) << "round " << round;
  }
  work.reset();
  io.stop();
  watching.join();
  EXPECT_GE(released.load(), kRounds);
}

}  // namespace
}  // namespace httpcore
