#include "httpcore/listener.hpp"

#include "base/log.hpp"
#include "httpcore/log_summary.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>

namespace httpcore {
namespace asio = boost::asio;
using asio::ip::tcp;

base::Result<tcp::acceptor> listenTCP(asio::io_context& io, const std::string& address) {
  const auto fail = [&](const std::string& what, boost::system::error_code ec = {}) {
    return base::Error(what, ec).Wrap(fmt::format("listen tcp {}", address));
  };
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    return fail("missing port in address");
  }
  const std::string host = address.substr(0, colon);
  const std::string portText = address.substr(colon + 1);
  if (host.find(':') != std::string::npos) {
    return fail(fmt::format("address {}: too many colons in address", address));
  }
  unsigned long port = 0;
  const auto [end, perr] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (perr != std::errc() || end != portText.data() + portText.size() || port > 65535) {
    return fail(fmt::format("address {}: invalid port", address));
  }

  // Start-up resolves the host before serving begins, so a blocking lookup is fine here.
  boost::system::error_code ec;
  tcp::resolver resolver(io);
  const auto results = resolver.resolve(host, portText, tcp::resolver::numeric_service | tcp::resolver::passive, ec);
  if (ec) {
    return fail(ec.message(), ec);
  }
  tcp::endpoint endpoint;
  bool found = false;
  for (const auto& entry : results) {
    if (!found || (entry.endpoint().address().is_v4() && !endpoint.address().is_v4())) {
      endpoint = entry.endpoint();
      found = true;
    }
  }
  if (!found) {
    return fail("no suitable address found");
  }

  tcp::acceptor acceptor(io);
  if (acceptor.open(endpoint.protocol(), ec); ec) {
    return fail(fmt::format("socket: {}", ec.message()), ec);
  }
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec); ec) {
    return fail(fmt::format("bind: {}", ec.message()), ec);
  }
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return fail(fmt::format("listen: {}", ec.message()), ec);
  }
  return acceptor;
}

asio::awaitable<base::Status> acceptLoop(tcp::acceptor& acceptor,
                                         std::function<void(tcp::socket, const tcp::endpoint&)> onConnection,
                                         std::chrono::milliseconds summaryPeriod, ConnectionHome home) {
  constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
  LogSummary errors(acceptor.get_executor(), "accept errors", summaryPeriod);
  std::chrono::milliseconds pause{0};
  for (;;) {
    // Chosen apart from the await: with the conditional inside it, g++ 12 called an empty home.
    asio::any_io_executor where = acceptor.get_executor();
    if (home) {
      where = home();
    }
    // The peer's address comes with the accept, so no connection asks the kernel for it again.
    tcp::endpoint peer;
    auto [ec, socket] = co_await acceptor.async_accept(where, peer, kUse);
    if (ec && !acceptor.is_open()) {
      // The server closed its listener: it is stopping. An accept under way ends aborted; one
      // begun after the close (a connection accepted just before it was being handed on) fails
      // at once with a bad descriptor.
      co_return base::Status();
    }
    if (ec) {
      const bool temporary = ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                             ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
                             ec.value() == ENFILE;
      if (!temporary) {
        boost::system::error_code ignored;
        co_return base::Error(
            fmt::format("accept tcp {}: {}", acceptor.local_endpoint(ignored).address().to_string(), ec.message()), ec);
      }
      pause = pause.count() == 0 ? std::chrono::milliseconds(5) : std::min(pause * 2, std::chrono::milliseconds(1000));
      errors.log(fmt::format("http: Accept error: {}; retrying in {}ms", ec.message(), pause.count()));
      asio::steady_timer timer(acceptor.get_executor(), pause);
      co_await timer.async_wait(kUse);
      continue;
    }
    pause = std::chrono::milliseconds(0);
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Set once here; Asio's first wait would otherwise set it, and a TLS stream set it again.
    socket.non_blocking(true, ignored);
    onConnection(std::move(socket), peer);
  }
}

std::function<void(std::exception_ptr)> logPanic(std::string peer) {
  return [peer = std::move(peer)](const std::exception_ptr& failure) {
    if (failure) {
      base::Logf("http: panic serving {}: {}", peer, base::ExceptionText(failure));
    }
  };
}

std::string peerName(const tcp::endpoint& peer) {
  return fmt::format("{}:{}", peer.address().to_string(), peer.port());
}

base::Status runToCompletion(asio::io_context& io, asio::awaitable<base::Status> task) {
  base::Status result = base::Error("server stopped");
  asio::co_spawn(io, std::move(task), [&](const std::exception_ptr& error, base::Status status) {
    result = error ? base::Status(base::Error(base::ExceptionText(error))) : std::move(status);
    // Connections still open end with the io_context.
    io.stop();
  });
  io.run();
  return result;
}

}  // namespace httpcore
