#pragma once

#include "httpcore/log_summary.hpp"
#include "httpcore/service.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <memory>

namespace httpcore {

/// Serves one accepted connection over TLS: the handshake (within Timeouts::handshake), then
/// HTTP/2 when ALPN chose "h2" and HTTP/1.x otherwise. A failed handshake (a browser that does
/// not trust the certificate yet) ends only this connection and goes to the log through the
/// summary, naming the peer ("ip:port"). The connection holds the context until it ends,
/// whatever its giver does with it meanwhile.
boost::asio::awaitable<void> serveTLS(boost::asio::ip::tcp::socket socket,
                                      std::shared_ptr<boost::asio::ssl::context> context, const Service& service,
                                      LogSummary& handshakeErrors, std::string peer);

}  // namespace httpcore
