#pragma once

#include "printagent/server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <cstddef>

namespace printagent {

/// Largest request body the agent reads; a larger one is answered 413.
inline constexpr std::uint64_t kBodyLimit = 64ULL << 20;
/// Largest request header block the agent reads; a larger one is answered 431.
inline constexpr std::uint32_t kHeaderLimit = 64U << 10;

/// Serves HTTP/1.x requests on a plain TCP connection until the peer closes it, a request
/// asks to close, or the connection fails. Keep-alive and pipelined requests are answered
/// in order.
boost::asio::awaitable<void> serveHTTP1(boost::asio::ip::tcp::socket socket, const Server& server);

/// The same over an established TLS stream; the buffer holds bytes read past the handshake.
boost::asio::awaitable<void> serveHTTP1(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream,
                                        boost::beast::flat_buffer& buffer, const Server& server);

/// The response ready to go on the wire: Date, Content-Length, keep-alive.
void finishResponse(Response& res, const Request& req);

/// The Date header value for now, in the IMF-fixdate form of RFC 9110.
std::string httpDate();

}  // namespace printagent
