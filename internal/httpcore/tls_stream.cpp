#include "httpcore/tls_stream.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <openssl/err.h>

#include <cerrno>

namespace httpcore {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

error_code sslError(unsigned long code) { return {static_cast<int>(code), asio::error::get_ssl_category()}; }

// The oldest error OpenSSL queued on this thread; the queue is left empty for the next call.
unsigned long takeError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  return code;
}

}  // namespace

TLSStream::TLSStream(asio::ip::tcp::socket socket, SSL_CTX* context)
    : socket_(std::move(socket)), ssl_(SSL_new(context)) {
  if (!ssl_) {
    setupError_ = sslError(takeError());
    return;
  }
  // OpenSSL calls read(2) and write(2) on the descriptor, which must never block the thread.
  // (A socket from the listener is already in that mode: no system call then.)
  if (!socket_.non_blocking()) {
    socket_.non_blocking(true, setupError_);
  }
  if (!setupError_ && SSL_set_fd(ssl_.get(), socket_.native_handle()) != 1) {
    setupError_ = sslError(takeError());
  }
  // Record buffers go back while empty; a write may end after a whole record, and may be
  // retried from wherever the caller's bytes now are.
  SSL_set_mode(ssl_.get(),
               SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Each read(2) takes what the socket has, up to a record's room, rather than a record's
  // header and then its body.
  SSL_set_read_ahead(ssl_.get(), 1);
  SSL_set_accept_state(ssl_.get());
}

TLSStream::Step TLSStream::handshakeStep() {
  if (setupError_) {
    return Step{.ec = setupError_};
  }
  ERR_clear_error();
  errno = 0;
  const int result = SSL_do_handshake(ssl_.get());
  return result == 1 ? Step{} : failed(result, errno);
}

// One SSL_read_ex or SSL_write_ex on the buffer; an empty buffer is done at once.
template <class Buffer, class Transfer>
TLSStream::Step TLSStream::transferStep(Buffer buffer, Transfer transfer) {
  if (buffer.size() == 0) {
    return Step{};
  }
  ERR_clear_error();
  errno = 0;
  std::size_t bytes = 0;
  const int result = transfer(ssl_.get(), buffer.data(), buffer.size(), &bytes);
  return result == 1 ? Step{.bytes = bytes} : failed(result, errno);
}

TLSStream::Step TLSStream::readStep(asio::mutable_buffer into) { return transferStep(into, &SSL_read_ex); }

TLSStream::Step TLSStream::writeStep(asio::const_buffer from) { return transferStep(from, &SSL_write_ex); }

TLSStream::Step TLSStream::shutdownStep() {
  ERR_clear_error();
  errno = 0;
  // 0: our close_notify went out and the peer's has not come yet, which is not waited for.
  const int result = SSL_shutdown(ssl_.get());
  return result >= 0 ? Step{} : failed(result, errno);
}

TLSStream::Step TLSStream::failed(int result, int savedErrno) {
  switch (SSL_get_error(ssl_.get(), result)) {
    case SSL_ERROR_WANT_READ:
      return Step{.want = Step::Want::kRead};
    case SSL_ERROR_WANT_WRITE:
      return Step{.want = Step::Want::kWrite};
    case SSL_ERROR_ZERO_RETURN:
      return Step{.ec = asio::error::eof};
    case SSL_ERROR_SYSCALL: {
      if (const unsigned long code = takeError(); code != 0) {
        return Step{.ec = sslError(code)};
      }
      if (savedErrno != 0) {
        return Step{.ec = error_code(savedErrno, boost::system::system_category())};
      }
      return Step{.ec = asio::ssl::error::stream_truncated};
    }
    default: {
      const unsigned long code = takeError();
      // OpenSSL 3 reports a peer that closed without close_notify this way.
      if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        return Step{.ec = asio::ssl::error::stream_truncated};
      }
      return Step{.ec = sslError(code)};
    }
  }
}

}  // namespace httpcore
