#include "printagent/printer/connect.hpp"

#include "printagent/printer/resolver.hpp"
#include "printagent/printer/test_support.hpp"
#include "support/loopback.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace printer {
namespace {

// A port on 127.0.0.1 that nothing listens on.
unsigned short closedPort() { return static_cast<unsigned short>(::testsupport::freePort()); }

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

tcp::endpoint ep(const char* address, unsigned short port = 9100) { return {asio::ip::make_address(address), port}; }

TEST(InterleaveFamilies, AlternatesFamiliesStartingWithTheFirst) {
  struct Case {
    std::vector<tcp::endpoint> in;
    std::vector<tcp::endpoint> want;
  };
  const Case cases[] = {
      {{}, {}},
      {{ep("10.0.0.1")}, {ep("10.0.0.1")}},
      {{ep("fd00::1"), ep("fd00::2"), ep("10.0.0.1")}, {ep("fd00::1"), ep("10.0.0.1"), ep("fd00::2")}},
      {{ep("10.0.0.1"), ep("10.0.0.2"), ep("fd00::1"), ep("fd00::2")},
       {ep("10.0.0.1"), ep("fd00::1"), ep("10.0.0.2"), ep("fd00::2")}},
      {{ep("fd00::1"), ep("10.0.0.1"), ep("10.0.0.2"), ep("10.0.0.3")},
       {ep("fd00::1"), ep("10.0.0.1"), ep("10.0.0.2"), ep("10.0.0.3")}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(interleaveFamilies(c.in), c.want);
  }
}

// With a listen backlog of 0 Linux queues one connection and drops the SYNs of the next.
struct DroppingAddress {
  explicit DroppingAddress(asio::io_context& io) : listener(io, {asio::ip::address_v4::loopback(), 0}), filler(io) {
    listener.listen(0);
    filler.connect(listener.local_endpoint());
  }
  tcp::acceptor listener;
  tcp::socket filler;
};

// A socket has no empty state, so the result is kept here rather than in a future.
base::Result<tcp::socket> connectNow(asio::io_context& io, std::vector<tcp::endpoint> endpoints,
                                     std::chrono::milliseconds limit) {
  std::optional<base::Result<tcp::socket>> result;
  const auto connect = [&]() -> asio::awaitable<void> {
    result.emplace(co_await connectFirst(std::move(endpoints), Clock::now() + limit));
  };
  asio::co_spawn(io, connect(), asio::detached);
  io.run();
  io.restart();
  return std::move(*result);
}

TEST(ConnectFirst, StartsTheNextAttemptAfterTheDelayAndTheFirstConnectionWins) {
  asio::io_context io;
  DroppingAddress dropping(io);
  tcp::acceptor printer(io, {asio::ip::address_v4::loopback(), 0});
  const auto started = Clock::now();
  const auto socket = connectNow(io, {dropping.listener.local_endpoint(), printer.local_endpoint()}, 5000ms);
  const auto took = Clock::now() - started;
  ASSERT_TRUE(socket.has_value()) << socket.error().message();
  EXPECT_EQ(socket->remote_endpoint(), printer.local_endpoint());
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 1s);
}

TEST(ConnectFirst, AFailedAttemptStartsTheNextAtOnce) {
  asio::io_context io;
  tcp::acceptor printer(io, {asio::ip::address_v4::loopback(), 0});
  const auto started = Clock::now();
  const auto socket = connectNow(io, {ep("127.0.0.1", closedPort()), printer.local_endpoint()}, 5000ms);
  ASSERT_TRUE(socket.has_value()) << socket.error().message();
  EXPECT_LT(Clock::now() - started, 200ms);
}

TEST(ConnectFirst, ReportsTheLastFailureOrTheDeadline) {
  asio::io_context io;
  const auto refused = connectNow(io, {ep("127.0.0.1", closedPort()), ep("127.0.0.1", closedPort())}, 5000ms);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().cause(), asio::error::connection_refused);

  DroppingAddress dropping(io);
  const auto started = Clock::now();
  const auto late = connectNow(io, {dropping.listener.local_endpoint()}, 300ms);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().cause(), asio::error::timed_out);
  EXPECT_LT(Clock::now() - started, 2s);
}

TEST(Resolver, AnIPLiteralIsItsOwnAnswer) {
  Resolver resolver(0);  // no lookup thread at all: a literal must not need one
  const auto v4 = test::runToEnd(resolver.resolve("192.168.1.50", 9100, Clock::now() + 1s));
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(*v4, std::vector<tcp::endpoint>{ep("192.168.1.50")});
  const auto v6 = test::runToEnd(resolver.resolve("fd00::7", 9101, Clock::now() + 1s));
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(*v6, std::vector<tcp::endpoint>{ep("fd00::7", 9101)});
  // A name waits for a thread that never comes and gives up at its deadline.
  const auto started = Clock::now();
  const auto name = test::runToEnd(resolver.resolve("localhost", 9100, Clock::now() + 200ms));
  ASSERT_FALSE(name.has_value());
  EXPECT_EQ(name.error().cause(), asio::error::timed_out);
  EXPECT_LT(Clock::now() - started, 2s);
}

TEST(Resolver, LooksUpNamesOnItsThreads) {
  Resolver resolver;
  const auto found = test::runToEnd(resolver.resolve("localhost", 9100, Clock::now() + 5s));
  ASSERT_TRUE(found.has_value()) << found.error().message();
  ASSERT_FALSE(found->empty());
  for (const tcp::endpoint& endpoint : *found) {
    EXPECT_TRUE(endpoint.address().is_loopback()) << endpoint;
    EXPECT_EQ(endpoint.port(), 9100);
  }
}

// A job asks from a strand of its own and its io_context goes as soon as the answer is in: the
// lookup thread must have let go of the job's executor by then (AddressSanitizer reports the
// strand otherwise, when the thread drops the last copy after the io_context is gone).
TEST(Resolver, LeavesNothingOfTheCallersExecutorBehind) {
  Resolver resolver(1);
  for (int round = 0; round < 3000; ++round) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    auto answer = asio::co_spawn(strand, resolver.resolve("localhost", 9100, Clock::now() + 5s), asio::use_future);
    io.run();
    const auto found = answer.get();
    ASSERT_TRUE(found.has_value()) << found.error().message();
  }
}

}  // namespace
}  // namespace printer
