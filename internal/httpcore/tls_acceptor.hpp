#pragma once

#include "httpcore/service.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <memory>

namespace httpcore {

/// Serves one accepted connection over TLS: the handshake, then HTTP/2 when ALPN chose "h2"
/// and HTTP/1.x otherwise. A failed handshake (a browser that does not trust the certificate
/// yet) is logged and ends only this connection. The connection holds the context until it
/// ends, whatever its giver does with it meanwhile.
boost::asio::awaitable<void> serveTLS(boost::asio::ip::tcp::socket socket,
                                      std::shared_ptr<boost::asio::ssl::context> context, const Service& service);

}  // namespace httpcore
