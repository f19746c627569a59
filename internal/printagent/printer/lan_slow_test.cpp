// Time-outs of the LAN transport against real loopback sockets; each takes 5 to 10 seconds.
#include "printagent/printer/printer.hpp"
#include "printagent/printer/test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/errc.hpp>
#include <gtest/gtest.h>

#include <chrono>

namespace printer {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

bool isTimeout(const boost::system::error_code& ec) { return ec == boost::system::errc::timed_out; }

TEST(PrintLANTimeouts, APrinterThatStopsReadingFailsTheWriteAfterTenSeconds) {
  asio::io_context io;
  tcp::acceptor printer(io, {asio::ip::address_v4::loopback(), 0});
  tcp::socket peer(io);
  // More than the kernel buffers of both ends hold together, so the write cannot finish.
  const std::string job(64 << 20, 'x');
  const Config cfg{"lan", "127.0.0.1", printer.local_endpoint().port(), ""};

  printer.async_accept(peer, [](boost::system::error_code) {});
  const auto started = Clock::now();
  auto status = asio::co_spawn(io, test::print(cfg, job), asio::use_future);
  io.run();
  const auto waited = Clock::now() - started;

  const auto result = status.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().message().starts_with("write: ")) << result.error().message();
  EXPECT_TRUE(isTimeout(result.error().cause())) << result.error().cause().message();
  EXPECT_GE(waited, seconds(9));
  EXPECT_LT(waited, seconds(60));

  // The agent has let go: draining what was sent ends at the close, not in a hang.
  std::string drained;
  boost::system::error_code ec;
  asio::read(peer, asio::dynamic_buffer(drained), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  EXPECT_LT(drained.size(), job.size());
}

// With a listen backlog of 0 Linux queues one connection and drops the SYNs of the next, so a
// connect to it hangs like one to a printer that does not answer, without leaving the machine.
TEST(PrintLANTimeouts, ConnectGivesUpAfterFiveSecondsWithoutHoldingUpOtherJobs) {
  asio::io_context io;
  tcp::acceptor full(io, {asio::ip::address_v4::loopback(), 0});
  full.listen(0);
  tcp::socket filler(io);
  filler.connect(full.local_endpoint());
  tcp::acceptor healthy(io, {asio::ip::address_v4::loopback(), 0});

  const Config stuck{"lan", "127.0.0.1", full.local_endpoint().port(), ""};
  const Config working{"lan", "127.0.0.1", healthy.local_endpoint().port(), ""};
  std::vector<std::string> finished;
  // Parameters by value: the coroutine outlives the call that starts it.
  auto job = [&finished](Config cfg, std::string name) -> asio::awaitable<base::Status> {
    base::Status status = co_await test::print(cfg, "receipt");
    finished.push_back(name);
    co_return status;
  };

  const auto started = Clock::now();
  auto stuckStatus = asio::co_spawn(io, job(stuck, "stuck"), asio::use_future);
  auto received = asio::co_spawn(io, test::readOneConnection(healthy), asio::use_future);
  auto workingStatus = asio::co_spawn(io, job(working, "working"), asio::use_future);
  io.run();
  const auto waited = Clock::now() - started;

  const auto result = stuckStatus.get();
  ASSERT_FALSE(result.has_value());
  const std::string target = "connect 127.0.0.1:" + std::to_string(full.local_endpoint().port()) + ": ";
  EXPECT_TRUE(result.error().message().starts_with(target)) << result.error().message();
  EXPECT_TRUE(isTimeout(result.error().cause())) << result.error().cause().message();
  EXPECT_GE(waited, seconds(4));
  EXPECT_LT(waited, seconds(30));

  EXPECT_TRUE(workingStatus.get().has_value());
  EXPECT_EQ(received.get(), "receipt");
  EXPECT_EQ(finished, (std::vector<std::string>{"working", "stuck"}));
}

}  // namespace
}  // namespace printer
