#include "base/log.hpp"
#include "httpcore/connection_caps.hpp"
#include "httpcore/listener.hpp"
#include "httpcore/log_summary.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace httpcore {
namespace {
namespace asio = boost::asio;

// A stopping server closes its listener whenever the stop comes: also between a connection being
// accepted and the next accept, which then fails at once. Either way the loop ends without error.
TEST(AcceptLoop, ClosingTheListenerEndsItWithoutError) {
  for (const bool afterAConnection : {false, true}) {
    asio::io_context io;
    auto acceptor = listenTCP(io, "127.0.0.1:0");
    ASSERT_TRUE(acceptor.has_value()) << acceptor.error().message();
    asio::ip::tcp::socket client(io);
    int accepted = 0;
    auto ended = asio::co_spawn(io,
                                acceptLoop(*acceptor,
                                           [&](asio::ip::tcp::socket, const asio::ip::tcp::endpoint&) {
                                             ++accepted;
                                             acceptor->close();
                                           }),
                                asio::use_future);
    if (afterAConnection) {
      client.connect(acceptor->local_endpoint());
    } else {
      asio::post(io, [&] { acceptor->close(); });
    }
    io.run();
    const base::Status status = ended.get();
    EXPECT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ(accepted, afterAConnection ? 1 : 0);
  }
}

TEST(ConnectionCaps, CountsConnectionsInAllAndPerAddress) {
  ConnectionCaps caps(Limits{.connections = 5, .connectionsPerAddress = 2});
  const auto a = asio::ip::make_address("10.0.0.1");
  const auto b = asio::ip::make_address("10.0.0.2");
  const auto c = asio::ip::make_address("::1");
  struct Step {
    bool admit;  // admit (true) or release (false)
    asio::ip::address from;
    std::string refusal;
  };
  const Step steps[] = {
      {true, a, ""},
      {true, a, ""},
      {true, a, "2 connections from that address"},
      {true, b, ""},
      {true, b, ""},
      {true, c, ""},
      {true, c, "5 connections in all"},
      {false, a, ""},
      {true, c, ""},
      {true, a, "5 connections in all"},
      {false, b, ""},
      {true, a, ""},
      {true, a, "5 connections in all"},
  };
  int n = 0;
  for (const Step& step : steps) {
    ++n;
    if (step.admit) {
      EXPECT_EQ(caps.admit(step.from), step.refusal) << "step " << n;
    } else {
      caps.release(step.from);
    }
  }
  EXPECT_EQ(caps.open(), 5U);
}

// The lines logged since the marker.
std::vector<std::string> linesAfter(const std::string& marker) {
  const std::vector<std::string> lines = base::recentLogLines();
  auto at = std::find_if(lines.rbegin(), lines.rend(), [&](const std::string& line) {
    return line.ends_with(marker);
  });
  std::vector<std::string> after;
  for (auto it = at.base(); it != lines.end(); ++it) {
    after.push_back(it->substr(20));  // without the date and time
  }
  return after;
}

TEST(LogSummary, LogsTheFirstFewThenCountsTheRestPerPeriodAndStartsAfreshAfterAQuietOne) {
  asio::io_context io;
  base::Log("summary test begins");
  {
    LogSummary summary(io.get_executor(), "things", std::chrono::milliseconds(50), 2);
    for (int i = 1; i <= 6; ++i) {
      summary.log("thing " + std::to_string(i));
    }
    io.run();  // the period with four counted, then a quiet one that ends the summarising
    io.restart();
    summary.log("thing 7");
    summary.log("thing 8");
    summary.log("thing 9");
    io.run();
  }
  EXPECT_EQ(linesAfter("summary test begins"),
            (std::vector<std::string>{"thing 1", "thing 2", "http: 4 more things in the last 50ms", "thing 7",
                                      "thing 8", "http: 1 more things in the last 50ms"}));
}

}  // namespace
}  // namespace httpcore
