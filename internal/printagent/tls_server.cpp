#include "base/log.hpp"
#include "printagent/h2_session.hpp"
#include "printagent/http_session.hpp"
#include "printagent/listener.hpp"
#include "printagent/server.hpp"
#include "printagent/tls_context.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace printagent {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> serveTLS(tcp::socket socket, asio::ssl::context& context, const Server& server) {
  const std::string peer = peerName(socket);
  asio::ssl::stream<tcp::socket> stream(std::move(socket), context);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kUse);
  if (ec) {
    // Browsers that do not trust the local CA yet end up here; the server goes on.
    base::Logf("http: TLS handshake error from {}: {}", peer, ec.message());
    co_return;
  }
  boost::beast::flat_buffer buffer;
  const unsigned char* protocol = nullptr;
  unsigned int protocolLength = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &protocol, &protocolLength);
  if (std::string_view(reinterpret_cast<const char*>(protocol), protocolLength) == "h2") {
    co_await serveHTTP2(stream, buffer, server);
  } else {
    co_await serveHTTP1(stream, buffer, server);
  }
  boost::system::error_code ignored;
  stream.lowest_layer().shutdown(tcp::socket::shutdown_send, ignored);
  stream.lowest_layer().close(ignored);
}

}  // namespace

base::Status Server::ListenAndServeTLS(const std::string& certFile, const std::string& keyFile) const {
  asio::io_context io(1);
  auto acceptor = listenTCP(io, listenAddress());
  if (!acceptor) {
    return acceptor.error();
  }
  auto context = NewServerTLSContext(certFile, keyFile, {"h2", "http/1.1"});
  if (!context) {
    return context.error();
  }
  idleRelease.Start(io.get_executor());
  return runToCompletion(io, acceptLoop(*acceptor, [this, &io, &context](tcp::socket socket) {
                           std::string peer = peerName(socket);
                           spawnConnection(io, std::move(peer), serveTLS(std::move(socket), *context, *this));
                         }));
}

}  // namespace printagent
