#include "base/worker_pool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/files.hpp"

#include <stdexcept>
#include <string>
#include <future>
#include <thread>

namespace base {
namespace {

namespace asio = boost::asio;

// The threads of this process, from the kernel's own count.
int threadCount() {
  const std::string status = ::testsupport::readFile("/proc/self/status");
  const std::size_t at = status.find("Threads:");
  return std::stoi(status.substr(at + 8));
}

struct Trip {
  std::thread::id worker;
  std::thread::id resumedOn;
  std::string value;
};

// Runs one piece of work through the pool from a coroutine.
asio::awaitable<Trip> oneTrip(WorkerPool& pool, bool fail) {
  Trip trip;
  auto work = [&trip, fail] {
    trip.worker = std::this_thread::get_id();
    if (fail) {
      throw std::runtime_error("work failed");
    }
    return std::string("done");
  };
  trip.value = co_await pool.run(work);
  trip.resumedOn = std::this_thread::get_id();
  co_return trip;
}

TEST(WorkerPool, StartsNoThreadBeforeItsFirstWork) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's runtime starts a thread of its own when it chooses";
#endif
  const int before = threadCount();
  WorkerPool pool(2);
  EXPECT_EQ(threadCount(), before);

  asio::io_context io;
  auto trip = asio::co_spawn(io, oneTrip(pool, false), asio::use_future);
  io.run();
  trip.get();
  EXPECT_EQ(threadCount(), before + 2);
}

// The work runs on a worker and the coroutine resumes on the io thread, with the io_context
// and a strand on it alike; the io_context is destroyed right after, before the pool.
TEST(WorkerPool, RunsWorkOnAWorkerAndResumesOnTheCallersExecutor) {
  WorkerPool pool(1);
  for (const bool onStrand : {false, true}) {
    std::future<Trip> trip;
    {
      asio::io_context io;
      auto strand = asio::make_strand(io);
      trip = onStrand ? asio::co_spawn(strand, oneTrip(pool, false), asio::use_future)
                      : asio::co_spawn(io, oneTrip(pool, false), asio::use_future);
      io.run();
    }
    const Trip done = trip.get();
    EXPECT_EQ(done.value, "done") << onStrand;
    EXPECT_NE(done.worker, std::this_thread::get_id()) << onStrand;
    EXPECT_EQ(done.resumedOn, std::this_thread::get_id()) << onStrand;
  }
}

TEST(WorkerPool, RethrowsWhatTheWorkThrewInTheCaller) {
  WorkerPool pool(1);
  asio::io_context io;
  auto trip = asio::co_spawn(io, oneTrip(pool, true), asio::use_future);
  io.run();
  try {
    trip.get();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "work failed");
  }
}

}  // namespace
}  // namespace base
