#include "printagent/printer/queues.hpp"

#include "printagent/printer/errors.hpp"
#include "printagent/printer/test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace printer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A job that takes its turn, notes when it starts and ends, and holds the printer a while.
asio::awaitable<void> job(PrinterQueues& queues, std::string key, std::string name, std::chrono::milliseconds holds,
                          std::chrono::milliseconds limit, std::vector<std::string>& events) {
  auto turn = co_await queues.waitTurn(key, limit);
  if (!turn) {
    events.push_back(name + " " + turn.error().message());
    EXPECT_EQ(turn.error().cause(), Refusal::kBusy);
    co_return;
  }
  events.push_back(name + " starts");
  asio::steady_timer hold(co_await asio::this_coro::executor, holds);
  co_await hold.async_wait(asio::use_awaitable);
  events.push_back(name + " ends");
}

TEST(PrinterQueues, JobsForOnePrinterTakeTurnsInArrivalOrderAndOthersRunBeside) {
  PrinterQueues queues;
  asio::io_context io;
  std::vector<std::string> events;
  asio::co_spawn(io, job(queues, "10.0.0.9:9100", "a1", 30ms, 5s, events), asio::detached);
  asio::co_spawn(io, job(queues, "10.0.0.9:9100", "a2", 30ms, 5s, events), asio::detached);
  asio::co_spawn(io, job(queues, "10.0.0.9:9100", "a3", 30ms, 5s, events), asio::detached);
  asio::co_spawn(io, job(queues, "10.0.0.8:9100", "b1", 10ms, 5s, events), asio::detached);
  io.run();
  EXPECT_EQ(events, (std::vector<std::string>{"a1 starts", "b1 starts", "b1 ends", "a1 ends", "a2 starts", "a2 ends",
                                              "a3 starts", "a3 ends"}));
  EXPECT_EQ(queues.jobs("10.0.0.9:9100"), 0U);
}

TEST(PrinterQueues, AJobWhoseTurnDoesNotComeInTimeLeavesTheQueueForGood) {
  PrinterQueues queues;
  asio::io_context io;
  std::vector<std::string> events;
  asio::co_spawn(io, job(queues, "p:9100", "first", 300ms, 5s, events), asio::detached);
  asio::co_spawn(io, job(queues, "p:9100", "second", 10ms, 5s, events), asio::detached);
  asio::co_spawn(io, job(queues, "p:9100", "impatient", 10ms, 100ms, events), asio::detached);
  io.run();
  EXPECT_EQ(events, (std::vector<std::string>{"first starts", "impatient printer busy: 2 jobs ahead", "first ends",
                                              "second starts", "second ends"}));
}

}  // namespace
}  // namespace printer
