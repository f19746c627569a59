#pragma once

#include "httpcore/deadline.hpp"
#include "httpcore/readable.hpp"
#include "httpcore/service.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

namespace httpcore {

namespace detail {

class H2State;

/// The protocol side of one HTTP/2 connection (RFC 9113): the nghttp2 server session, the
/// exchanges of its open streams and the handler tasks that answer them. It never touches the
/// connection's stream: the read loop feeds it what arrived and the write loop sends what it
/// has to say. Used from one executor only (an nghttp2 session is not thread-safe).
class H2Connection {
 public:
  H2Connection(const boost::asio::any_io_executor& executor, const Service& service);
  ~H2Connection();
  H2Connection(const H2Connection&) = delete;
  H2Connection& operator=(const H2Connection&) = delete;

  /// Sets the session up and queues the server's SETTINGS; false (logged) when nghttp2 cannot.
  bool start();
  /// Hands bytes from the peer to the session; false when the connection cannot go on (not
  /// HTTP/2, a connection error, or nothing more to read after a GOAWAY).
  bool receive(boost::asio::const_buffer bytes);
  /// Whether a large request body still arriving must grow to take `coming` more bytes, which
  /// is done on the service's workers (makeRoom) before they are received.
  [[nodiscard]] bool needsRoom(std::size_t coming) const;
  /// Gives every body that needsRoom its room, on the service's workers.
  boost::asio::awaitable<void> makeRoom(std::size_t coming);
  /// Whether no exchange is open and no handler runs: the connection only waits for the peer.
  [[nodiscard]] bool atRest() const;
  /// The writer has nothing to send: when the connection is at rest too, the pages of the
  /// session's output buffer are given back once it has rested a moment (a quarter second).
  void rest();
  /// Appends the frames ready to go out, up to about 256 KiB at a time.
  void takeOutput(std::string& out);
  /// True when nothing more will go out: the connection closed or the session is over.
  [[nodiscard]] bool finished() const;
  /// The connection is closing: answers still being made are dropped.
  void close();
  /// Waits until there may be something to send, or the connection closed.
  boost::asio::awaitable<void> waitForOutput();
  /// The write loop starts sending what takeOutput gave (true) or has sent it all (false).
  void writing(bool busy);
  /// Some of what is being sent went out.
  void wroteSome();
  /// Watches the connection's time-outs until it closes: a request that brings nothing for the
  /// stall limit has its stream reset, a connection without streams for the idle limit is sent
  /// GOAWAY, and one whose answers go out no further for the write-stall limit is handed to
  /// `cut`.
  void watch(std::function<void()> cut);

 private:
  // Shared with the request tasks, which may outlive the connection.
  std::shared_ptr<H2State> state_;
};

template <class Stream>
boost::asio::awaitable<void> h2ReadLoop(Stream& stream, boost::beast::flat_buffer& buffer, H2Connection& connection) {
  constexpr auto kUse = boost::asio::as_tuple(boost::asio::use_awaitable);
  // What one read takes at the most.
  constexpr std::size_t kReadSize = 64 << 10;
  for (;;) {
    // Bytes read before (past the TLS handshake: the client preface, often) come first.
    if (buffer.size() > 0) {
      if (connection.needsRoom(buffer.size())) {
        co_await connection.makeRoom(buffer.size());
      }
      const bool goOn = connection.receive(buffer.data());
      buffer.consume(buffer.size());
      if (!goOn) {
        break;
      }
    }
    // The read buffer is taken only once there is something to read: a connection at rest
    // holds none. A busy one keeps it from read to read.
    if (connection.atRest()) {
      buffer.shrink_to_fit();
    }
    if constexpr (kWaitBeforeReading<Stream>) {
      if (auto [ec] = co_await asyncWaitReadable(stream, kUse); ec) {
        break;
      }
    }
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kReadSize), kUse);
    if (ec) {
      break;
    }
    buffer.commit(n);
  }
  connection.close();
}

template <class Stream>
boost::asio::awaitable<void> h2WriteLoop(Stream& stream, H2Connection& connection) {
  std::string out;
  for (;;) {
    out.clear();
    connection.takeOutput(out);
    if (!out.empty()) {
      connection.writing(true);
      boost::system::error_code ec;
      for (std::string_view rest = out; !ec && !rest.empty();) {
        std::size_t n = 0;
        std::tie(ec, n) = co_await stream.async_write_some(boost::asio::buffer(rest),
                                                           boost::asio::as_tuple(boost::asio::use_awaitable));
        rest.remove_prefix(n);
        connection.wroteSome();
      }
      if (ec) {
        break;
      }
      continue;
    }
    connection.writing(false);
    if (connection.finished()) {
      break;
    }
    // Room made for a large answer is not kept while the connection rests.
    if (connection.atRest()) {
      out.shrink_to_fit();
      connection.rest();
    }
    co_await connection.waitForOutput();
  }
  connection.close();
  // Ends the read side too, so that the two loops finish together.
  shutdownBoth(stream);
}

}  // namespace detail

/// Serves HTTP/2 on a connected stream whose peer speaks it (a TLS stream whose ALPN chose
/// "h2"); the buffer holds bytes read before. Each request is handed, once complete, to the
/// handler on a task of its own, so a slow answer never holds up another stream; answers go
/// out as they become ready, finished by finishResponse. Ends when the peer closes the
/// connection, the session ends (GOAWAY, protocol error) or the peer stops taking the answers
/// (Timeouts::writeStall), with the stream's transport shut.
template <class Stream>
boost::asio::awaitable<void> serveHTTP2(Stream& stream, boost::beast::flat_buffer& buffer, const Service& service) {
  using namespace boost::asio::experimental::awaitable_operators;
  detail::H2Connection connection(co_await boost::asio::this_coro::executor, service);
  if (!connection.start()) {
    co_return;
  }
  connection.watch([&stream] { shutdownBoth(stream); });
  co_await (detail::h2ReadLoop(stream, buffer, connection) && detail::h2WriteLoop(stream, connection));
}

}  // namespace httpcore
