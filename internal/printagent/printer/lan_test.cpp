#include "printagent/printer/lan.hpp"

#include "printagent/printer/printer.hpp"
#include "printagent/printer/test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <string>

namespace printer {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::string_literals;

TEST(LanTarget, TrimsTheAddressAndDefaultsThePort) {
  struct Case {
    std::string address;
    std::int64_t port;
    std::string want;
  };
  const Case cases[] = {
      {"192.168.1.50", 0, "192.168.1.50:9100"},
      {"192.168.1.50", -5, "192.168.1.50:9100"},
      {"192.168.1.50", 9101, "192.168.1.50:9101"},
      {" \t192.168.1.50\u00a0\n", 0, "192.168.1.50:9100"},
      {"printer.local", 1, "printer.local:1"},
      {"192.168.1.50:9100", 0, "192.168.1.50:9100:9100"},
      {"", 9100, ""},
      {" \u3000 ", 9100, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lanTarget(Config{"lan", c.address, c.port, ""}), c.want) << c.address << " " << c.port;
  }
}

TEST(PrintLAN, DeliversExactlyTheBytesThenCloses) {
  std::string allBytes;
  for (int b = 0; b < 256; ++b) {
    allBytes.push_back(static_cast<char>(b));
  }
  std::string mebibyte(1 << 20, '\0');
  for (std::size_t i = 0; i < mebibyte.size(); ++i) {
    mebibyte[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  }
  const std::pair<const char*, std::string> payloads[] = {
      {"one byte", "x"},
      {"receipt with zero bytes and escape codes", "\x1b@\x1b\x61\x01Total\0 12.50\n\x1d\x56\x00"s},
      {"every byte value", allBytes},
      {"1 MiB", mebibyte},
  };
  for (const auto& [name, payload] : payloads) {
    asio::io_context io;
    tcp::acceptor printer(io, {asio::ip::address_v4::loopback(), 0});
    const Config cfg{"lan", " 127.0.0.1 ", printer.local_endpoint().port(), ""};
    // The listener's read ends only when the agent closes the connection.
    auto received = asio::co_spawn(io, test::readOneConnection(printer), asio::use_future);
    auto status = asio::co_spawn(io, test::print(cfg, payload), asio::use_future);
    io.run();
    const auto result = status.get();
    EXPECT_TRUE(result.has_value()) << name << ": " << result.error().message();
    EXPECT_EQ(received.get(), payload) << name;
  }
}

TEST(PrintLAN, ReportsConnectFailuresWithTheTarget) {
  const unsigned short closed = test::closedPort();
  const std::string port = std::to_string(closed);
  struct Case {
    std::string address;
    std::int64_t port;
    std::string wantMessage;
    boost::system::error_code wantCause;
  };
  const Case cases[] = {
      {"127.0.0.1", closed, "connect 127.0.0.1:" + port + ": Connection refused", asio::error::connection_refused},
      {"\t127.0.0.1 ", closed, "connect 127.0.0.1:" + port + ": Connection refused",
       asio::error::connection_refused},
      {"127.0.0.1:" + port, 0, "connect 127.0.0.1:" + port + ":9100: too many colons in address",
       asio::error::invalid_argument},
      {"::1", closed, "connect ::1:" + port + ": too many colons in address", asio::error::invalid_argument},
      {"[::1]:" + port, 0, "connect [::1]:" + port + ":9100: too many colons in address",
       asio::error::invalid_argument},
      {"127.0.0.1", 70000, "connect 127.0.0.1:70000: invalid port", asio::error::invalid_argument},
      {"   ", closed, "address required for LAN printer", {}},
  };
  for (const Case& c : cases) {
    const Config cfg{"lan", c.address, c.port, ""};
    const base::Status status = test::runToEnd(test::print(cfg, "x"));
    ASSERT_FALSE(status.has_value()) << c.address;
    EXPECT_EQ(status.error().message(), c.wantMessage);
    EXPECT_EQ(status.error().cause(), c.wantCause) << c.address << ": " << status.error().cause().message();
  }
}

TEST(PrintLAN, ReportsAnUnresolvableNameAsAConnectError) {
  const base::Status status = test::runToEnd(test::print(Config{"lan", "printer.invalid", 0, ""}, "x"));
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().message().starts_with("connect printer.invalid:9100: ")) << status.error().message();
  // Without a name server the lookup may fail as "try again" instead.
  const boost::system::error_code cause = status.error().cause();
  EXPECT_TRUE(cause == asio::error::host_not_found || cause == asio::error::host_not_found_try_again)
      << cause.message();
}

}  // namespace
}  // namespace printer
