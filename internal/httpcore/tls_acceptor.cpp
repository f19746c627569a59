#include "httpcore/tls_acceptor.hpp"

#include "base/log.hpp"
#include "httpcore/deadline.hpp"
#include "httpcore/h2_session.hpp"
#include "httpcore/http1_session.hpp"
#include "httpcore/listener.hpp"
#include "httpcore/readable.hpp"
#include "httpcore/tls_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <string_view>
#include <tuple>

namespace httpcore {
namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<void> serveTLS(tcp::socket socket, std::shared_ptr<asio::ssl::context> context,
                               const Service& service, LogSummary& handshakeErrors, std::string peer) {
  // The handshake is cut off by the deadline when it takes too long, counted from the accept.
  const auto handshakeUntil = Deadline::Clock::now() + service.policy.timeouts.handshake;
  boost::system::error_code ec;
  bool timedOut = false;
  {
    // A connection holds no TLS state until its first bytes come: OpenSSL's connection object
    // and the buffers of a first read cost about 45 KiB, which a peer that connects and says
    // nothing would otherwise hold until its deadline.
    Deadline deadline(socket.get_executor());
    deadline.at(handshakeUntil);
    deadline.shutWhenPassed(socket);
    std::tie(ec) = co_await asyncWaitReadable(socket, asio::as_tuple(asio::use_awaitable));
    deadline.stop();
    timedOut = deadline.passed();
  }
  TLSStream stream(std::move(socket), context->native_handle());
  if (!ec && !timedOut) {
    Deadline deadline(stream.get_executor());
    deadline.at(handshakeUntil);
    deadline.shutWhenPassed(stream);
    std::tie(ec) = co_await stream.asyncHandshake(asio::as_tuple(asio::use_awaitable));
    deadline.stop();
    timedOut = deadline.passed();
  }
  if (timedOut) {
    ec = asio::error::timed_out;
  }
  if (ec) {
    // Browsers that do not trust the local CA yet end up here; the server goes on.
    handshakeErrors.log(fmt::format("http: TLS handshake error from {}: {}", peer, ec.message()));
    co_return;
  }
  boost::beast::flat_buffer buffer;
  const unsigned char* protocol = nullptr;
  unsigned int protocolLength = 0;
  SSL_get0_alpn_selected(stream.nativeHandle(), &protocol, &protocolLength);
  if (std::string_view(reinterpret_cast<const char*>(protocol), protocolLength) == "h2") {
    co_await serveHTTP2(stream, buffer, service);
  } else {
    co_await serveHTTP1(stream, buffer, service);
  }
  // A close with close_notify is one the peer can tell from a cut connection: OpenSSL clients
  // keep the session for resumption only after one.
  stream.shutdownNow();
  boost::system::error_code ignored;
  stream.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
  stream.next_layer().close(ignored);
}

}  // namespace httpcore
