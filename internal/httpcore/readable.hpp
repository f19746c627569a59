#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/system/error_code.hpp>

namespace httpcore {

/// Completes with (error_code) once a read on the stream would find bytes (or the end of the
/// stream, or an error): bytes already in the stream (TLSStream::pending) or in the socket, or
/// the socket becoming readable. An idle connection waits here holding no read buffer. A stream
/// that cannot tell (an in-memory one) completes at once.
template <class Stream, class Token>
auto asyncWaitReadable(Stream& stream, Token&& token) {
  return boost::asio::async_compose<Token, void(boost::system::error_code)>(
      [&stream, started = false](auto& self, boost::system::error_code ec = {}) mutable {
        if (started) {
          self.complete(ec);
          return;
        }
        started = true;
        auto& lowest = boost::beast::get_lowest_layer(stream);
        if constexpr (requires { lowest.available(ec); }) {
          // A socket that cannot say is left to the read to report on.
          bool ready = lowest.available(ec) > 0 || ec;
          ec = {};
          if constexpr (requires { stream.pending(); }) {
            ready = ready || stream.pending();
          }
          if (!ready) {
            lowest.async_wait(boost::asio::socket_base::wait_read, std::move(self));
            return;
          }
        }
        boost::asio::post(boost::asio::append(std::move(self), boost::system::error_code{}));
      },
      token, stream);
}

}  // namespace httpcore
