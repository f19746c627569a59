#pragma once

#include "base/openssl_ptr.hpp"
#include "httpcore/readable.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/ssl.h>

#include <cstddef>
#include <type_traits>
#include <utility>

namespace httpcore {

/// The server side of a TLS connection on an accepted TCP socket, for the sessions that serve
/// it (an AsyncReadStream and AsyncWriteStream). OpenSSL reads and writes the non-blocking
/// socket itself; an operation that cannot go on waits for the socket to become readable or
/// writable and tries again, so the stream holds no buffers of its own, and OpenSSL's record
/// buffers are given back whenever they are empty (SSL_MODE_RELEASE_BUFFERS). OpenSSL writes
/// with write(2): the process must ignore SIGPIPE (the agent does). A read and a
/// write may be in flight at once (HTTP/2 reads while it writes), from one executor only.
/// Errors: the peer's close_notify is asio::error::eof, a close without it
/// asio::ssl::error::stream_truncated, a TLS failure an error of asio's SSL category (its
/// message is OpenSSL's reason).
class TLSStream {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using next_layer_type = boost::asio::ip::tcp::socket;

  /// The stream on the socket, to be set up by the context's settings; a failure to make its
  /// SSL object is the handshake's error.
  TLSStream(boost::asio::ip::tcp::socket socket, SSL_CTX* context);
  TLSStream(const TLSStream&) = delete;
  TLSStream& operator=(const TLSStream&) = delete;
  ~TLSStream() = default;

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  /// The TCP socket under the stream.
  boost::asio::ip::tcp::socket& next_layer() noexcept { return socket_; }
  /// The connection's SSL object (ALPN, the session), or nullptr when it could not be made.
  SSL* nativeHandle() noexcept { return ssl_.get(); }
  /// Whether OpenSSL holds bytes from the peer that a read would give without the socket.
  [[nodiscard]] bool pending() const noexcept { return ssl_ && SSL_has_pending(ssl_.get()) == 1; }

  /// The server's handshake; completes with (error_code).
  template <class Token>
  auto asyncHandshake(Token&& token) {
    return compose<void(boost::system::error_code)>([this] { return handshakeStep(); }, std::forward<Token>(token));
  }

  /// Reads some bytes into the first non-empty buffer of the sequence; completes with
  /// (error_code, bytes read).
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    const auto into = firstOf<boost::asio::mutable_buffer>(buffers);
    return compose<void(boost::system::error_code, std::size_t)>([this, into] { return readStep(into); },
                                                                 std::forward<Token>(token));
  }

  /// Writes some bytes of the first non-empty buffer of the sequence, a record or more;
  /// completes with (error_code, bytes written).
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    const auto from = firstOf<boost::asio::const_buffer>(buffers);
    return compose<void(boost::system::error_code, std::size_t)>([this, from] { return writeStep(from); },
                                                                 std::forward<Token>(token));
  }

  /// Reads what OpenSSL can give at once, without waiting and without a trip through the
  /// scheduler: the bytes read; 0 when it would have to wait (ec clear) or has failed (ec).
  std::size_t readNow(boost::asio::mutable_buffer into, boost::system::error_code& ec) {
    return now(readStep(into), ec);
  }
  /// Writes what OpenSSL takes at once, as readNow. A write that would wait may have taken part
  /// of a record: the next write must offer the same bytes again (async_write_some does).
  std::size_t writeNow(boost::asio::const_buffer from, boost::system::error_code& ec) {
    return now(writeStep(from), ec);
  }

  /// Sends close_notify (RFC 8446 6.1) if the socket takes it at once, without waiting for the
  /// peer's: true when it went out. Neither waits nor fails loudly: a connection that ends
  /// after an error, or whose peer does not read, closes without it.
  bool shutdownNow() {
    const Step step = shutdownStep();
    return step.want == Step::Want::kNothing && !step.ec;
  }
  /// Sends close_notify (RFC 8446 6.1) without waiting for the peer's; completes with
  /// (error_code).
  template <class Token>
  auto asyncShutdown(Token&& token) {
    return compose<void(boost::system::error_code)>([this] { return shutdownStep(); }, std::forward<Token>(token));
  }

  /// What one non-blocking OpenSSL call came to: done (with an error or not), or to be tried
  /// again once the socket is readable or writable.
  struct Step {
    enum class Want { kNothing, kRead, kWrite };
    Want want = Want::kNothing;
    boost::system::error_code ec;
    std::size_t bytes = 0;
  };

 private:
  template <class Signature, class Attempt>
  class Op;

  template <class Signature, class Attempt, class Token>
  auto compose(Attempt attempt, Token&& token) {
    return boost::asio::async_compose<Token, Signature>(Op<Signature, Attempt>(*this, std::move(attempt)), token,
                                                        socket_);
  }

  template <class Buffer, class Buffers>
  static Buffer firstOf(const Buffers& buffers) {
    const auto end = boost::asio::buffer_sequence_end(buffers);
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end; ++it) {
      if (Buffer buffer(*it); buffer.size() != 0) {
        return buffer;
      }
    }
    return Buffer();
  }

  static std::size_t now(const Step& step, boost::system::error_code& ec) {
    ec = step.want == Step::Want::kNothing ? step.ec : boost::system::error_code{};
    return step.want == Step::Want::kNothing ? step.bytes : 0;
  }

  Step handshakeStep();
  template <class Buffer, class Transfer>
  Step transferStep(Buffer buffer, Transfer transfer);
  Step readStep(boost::asio::mutable_buffer into);
  Step writeStep(boost::asio::const_buffer from);
  Step shutdownStep();
  // What a call that returned `result` (not success) came to.
  Step failed(int result, int savedErrno);

  boost::asio::ip::tcp::socket socket_;
  base::ossl::SslPtr ssl_;
  boost::system::error_code setupError_;
};

// One operation: tries the OpenSSL call, waits for the socket as OpenSSL wants and tries again,
// until the call is done. A call done at once completes through the executor, never inside the
// initiating function.
template <class Signature, class Attempt>
class TLSStream::Op {
 public:
  Op(TLSStream& stream, Attempt attempt) : stream_(stream), attempt_(std::move(attempt)) {}

  // Runs at the start, after a wait (with its outcome) and after a post.
  template <class Self>
  void operator()(Self& self, boost::system::error_code waited = {}, std::size_t = 0) {
    if (state_ == State::kPosted) {
      finish(self);
      return;
    }
    if (waited == boost::asio::error::operation_aborted) {
      step_ = Step{.ec = waited};
      finish(self);
      return;
    }
    // A wait that failed (the peer's end, a reset) leaves the call to find out what it means
    // for TLS; should the call want to wait again, the wait's error is the answer.
    step_ = attempt_();
    if (step_.want != Step::Want::kNothing && waited) {
      step_ = Step{.ec = waited};
      finish(self);
      return;
    }
    switch (step_.want) {
      case Step::Want::kRead:
        state_ = State::kWaiting;
        detail::asyncPeek(stream_.socket_, std::move(self));
        return;
      case Step::Want::kWrite:
        state_ = State::kWaiting;
        stream_.socket_.async_wait(boost::asio::socket_base::wait_write, std::move(self));
        return;
      case Step::Want::kNothing:
        break;
    }
    if (state_ == State::kStarting) {
      state_ = State::kPosted;
      boost::asio::post(std::move(self));
      return;
    }
    finish(self);
  }

 private:
  enum class State { kStarting, kWaiting, kPosted };

  template <class Self>
  void finish(Self& self) {
    if constexpr (std::is_same_v<Signature, void(boost::system::error_code)>) {
      self.complete(step_.ec);
    } else {
      self.complete(step_.ec, step_.bytes);
    }
  }

  TLSStream& stream_;
  Attempt attempt_;
  State state_ = State::kStarting;
  Step step_;
};

}  // namespace httpcore
