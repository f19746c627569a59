#include "printagent/printer/lan.hpp"

#include "base/strings.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <utility>

namespace printer {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds kConnectLimit{5};
constexpr std::chrono::seconds kWriteLimit{10};
constexpr std::int64_t kDefaultPort = 9100;
constexpr std::int64_t kMaxPort = 65535;

struct HostPort {
  std::string host;
  std::string port;
};

base::Error invalidAddress(std::string_view why) {
  return base::Error(std::string(why), asio::error::make_error_code(asio::error::invalid_argument));
}

// Splits a "host:port" target the way a dialer reads it: an IPv6 literal needs brackets, so an
// address with a colon of its own (a port, or a bare IPv6 literal) cannot be connected to.
base::Result<HostPort> splitTarget(std::string_view target) {
  std::string_view host;
  std::string_view port;
  if (target.starts_with('[')) {
    const std::size_t close = target.find(']');
    if (close == std::string_view::npos) {
      return invalidAddress("missing ']' in address");
    }
    if (close + 1 >= target.size() || target[close + 1] != ':') {
      return invalidAddress("missing port in address");
    }
    host = target.substr(1, close - 1);
    port = target.substr(close + 2);
  } else {
    const std::size_t colon = target.rfind(':');
    host = target.substr(0, colon);
    port = target.substr(colon + 1);
  }
  if ((!target.starts_with('[') && host.find(':') != std::string_view::npos) ||
      port.find(':') != std::string_view::npos) {
    return invalidAddress("too many colons in address");
  }
  if (host.find_first_of("[]") != std::string_view::npos) {
    return invalidAddress("unexpected bracket in address");
  }
  return HostPort{std::string(host), std::string(port)};
}

// One resolution and connection attempt. The job waits for it until the deadline and then
// walks away; the attempt may live on, holding this state, until a resolver stuck in the
// system's name lookup returns. Neither side refers to the other's frame.
struct ConnectAttempt {
  explicit ConnectAttempt(const asio::any_io_executor& executor)
      : resolver(executor), socket(executor), settled(executor) {}

  tcp::resolver resolver;
  tcp::socket socket;
  asio::steady_timer settled;  ///< fires at the deadline; cancelled when the attempt ends first
  error_code error;
  bool finished = false;
  bool abandoned = false;
};

asio::awaitable<void> runAttempt(std::shared_ptr<ConnectAttempt> attempt, HostPort target) {
  auto [resolved, endpoints] =
      co_await attempt->resolver.async_resolve(target.host, target.port, tcp::resolver::numeric_service, kUse);
  error_code ec = resolved ? resolved : error_code(asio::error::host_not_found);
  for (const auto& entry : endpoints) {
    if (attempt->abandoned) {
      ec = asio::error::operation_aborted;
      break;
    }
    error_code ignored;
    attempt->socket.close(ignored);
    std::tie(ec) = co_await attempt->socket.async_connect(entry.endpoint(), kUse);
    if (!ec) {
      break;
    }
  }
  attempt->error = ec;
  attempt->finished = true;
  attempt->settled.cancel();
}

// Resolves and connects under one limit. A refused connection or an unknown name is reported
// as soon as it happens; only an attempt still running at the deadline becomes a time-out.
asio::awaitable<base::Result<tcp::socket>> connectWithin(HostPort target, std::chrono::seconds limit) {
  const auto executor = co_await asio::this_coro::executor;
  auto attempt = std::make_shared<ConnectAttempt>(executor);
  attempt->settled.expires_after(limit);
  asio::co_spawn(executor, runAttempt(attempt, std::move(target)), asio::detached);
  co_await attempt->settled.async_wait(kUse);

  if (!attempt->finished) {
    attempt->abandoned = true;
    attempt->resolver.cancel();
    error_code ignored;
    attempt->socket.close(ignored);
    co_return base::Error::FromCode(asio::error::timed_out);
  }
  if (attempt->error) {
    co_return base::Error::FromCode(attempt->error);
  }
  co_return std::move(attempt->socket);
}

asio::awaitable<base::Status> connectAndWrite(std::string target, std::string_view data) {
  const base::Result<HostPort> hostPort = splitTarget(target);
  if (!hostPort) {
    co_return hostPort.error().Wrap(fmt::format("connect {}", target));
  }
  base::Result<tcp::socket> socket = co_await connectWithin(*hostPort, kConnectLimit);
  if (!socket) {
    co_return socket.error().Wrap(fmt::format("connect {}", target));
  }

  error_code ignored;
  // Receipts are small; without this the tail of a job can sit out a delayed ACK.
  socket->set_option(tcp::no_delay(true), ignored);
  // The stream closes the connection when it goes, whichever way this returns.
  beast::tcp_stream stream(std::move(*socket));
  stream.expires_after(kWriteLimit);
  auto [ec, written] = co_await asio::async_write(stream, asio::buffer(data.data(), data.size()), kUse);
  (void)written;  // A write either sends everything or fails.
  stream.socket().close(ignored);
  if (ec == beast::error::timeout) {
    ec = asio::error::timed_out;
  }
  if (ec) {
    co_return base::Error::FromCode(ec).Wrap("write");
  }
  co_return base::Status{};
}

}  // namespace

std::string lanTarget(const Config& cfg) {
  const std::string_view address = base::TrimSpace(cfg.Address);
  if (address.empty()) {
    return {};
  }
  return fmt::format("{}:{}", address, cfg.Port > 0 ? cfg.Port : kDefaultPort);
}

asio::awaitable<base::Status> printLAN(const Config& cfg, std::string_view data) {
  std::string target = lanTarget(cfg);
  if (target.empty()) {
    co_return base::Error("address required for LAN printer");
  }
  if (cfg.Port > kMaxPort) {
    co_return invalidAddress("invalid port").Wrap(fmt::format("connect {}", target));
  }
  // The job, its watchdog and an attempt that may outlive the job share objects; a strand of
  // their own keeps them off each other's threads when the io_context runs on several.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, connectAndWrite(std::move(target), data), asio::use_awaitable);
}

}  // namespace printer
