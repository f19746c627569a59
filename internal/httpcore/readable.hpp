#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <utility>

namespace httpcore {

namespace detail {

/// Where a peek at a socket puts the byte it looks at, which nobody reads; one per thread, so
/// that connections served on different threads never write the same byte.
inline thread_local char peekedByte = 0;

/// Waits until the socket has a byte to read, or its end or an error is there to be found:
/// a peek at one byte, which Asio tries at once and otherwise waits for, without registering
/// the socket with the reactor again. Completes with (error_code, bytes peeked).
template <class Socket, class Handler>
void asyncPeek(Socket& socket, Handler&& handler) {
  socket.async_receive(boost::asio::buffer(&peekedByte, 1), boost::asio::socket_base::message_peek,
                       std::forward<Handler>(handler));
}

}  // namespace detail

/// Whether a read on the stream holds memory of its own while it waits for the peer (OpenSSL's
/// record buffer, besides the caller's), so that an idle connection waits until a read would
/// not wait before it reads. A plain socket's read holds only the caller's small buffer, and
/// waiting first would cost a system call per request.
template <class Stream>
constexpr bool kWaitBeforeReading = requires(Stream& stream) { stream.pending(); };

/// Completes with (error_code) once a read on the stream would not wait: bytes already in the
/// stream (TLSStream::pending) or in the socket, or the peer's end, or a failure, which the read
/// then reports. An idle connection waits here holding no read buffer. The error is only that
/// of a wait that was cancelled. A stream that cannot tell (an in-memory one) completes at once.
template <class Stream, class Token>
auto asyncWaitReadable(Stream& stream, Token&& token) {
  return boost::asio::async_compose<Token, void(boost::system::error_code)>(
      [&stream, started = false](auto& self, boost::system::error_code ec = {}, std::size_t = 0) mutable {
        if (started) {
          self.complete(ec == boost::asio::error::operation_aborted ? ec : boost::system::error_code{});
          return;
        }
        started = true;
        auto& lowest = boost::beast::get_lowest_layer(stream);
        bool ready = true;
        if constexpr (requires { lowest.available(); }) {  // a socket
          ready = false;
          if constexpr (requires { stream.pending(); }) {
            ready = stream.pending();
          }
          if (!ready) {
            detail::asyncPeek(lowest, std::move(self));
            return;
          }
        }
        boost::asio::post(boost::asio::append(std::move(self), boost::system::error_code{}, std::size_t{0}));
      },
      token, stream);
}

}  // namespace httpcore
