#pragma once

#include "printagent/server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace printagent {

/// Serves HTTP/2 (RFC 9113) on an established TLS stream whose ALPN chose "h2". Each request
/// is handed, once complete, to the server's handler on a task of its own, so a slow print
/// never holds up another stream; answers go out as they become ready. Ends when the peer
/// closes the connection or the session ends (GOAWAY, protocol error).
boost::asio::awaitable<void> serveHTTP2(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream,
                                        boost::beast::flat_buffer& buffer, const Server& server);

}  // namespace printagent
