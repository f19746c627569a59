#pragma once

#include "httpcore/deadline.hpp"
#include "httpcore/memory_budget.hpp"
#include "httpcore/readable.hpp"
#include "httpcore/request_body.hpp"
#include "httpcore/response.hpp"
#include "httpcore/service.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace httpcore {

namespace detail {

// The steps of an HTTP/1.x exchange that do not depend on the stream.

/// Whether the client waits for "100 Continue" before it sends the body.
bool expectsContinue(const http::request_header<>& req);
/// Whether the request target is one the core passes on: origin or absolute form, or "*" for
/// OPTIONS.
bool usableTarget(const http::request_header<>& req);
/// The whole finished answer in one buffer, so it leaves in one write: the status line, the
/// header fields as set, a blank line and the body.
std::string serialize(const Response& res);
/// The same, into out (what it held is replaced).
void serializeInto(const Response& res, std::string& out);
/// The room of a reply this thread sent before, empty, for the next one; keepReplyRoom gives a
/// sent reply's room back (a small one is kept).
std::string takeReplyRoom();
void keepReplyRoom(std::string&& reply);
/// The core's own plain-text answer (plainAnswer), ready to send.
std::string plainAnswerBytes(http::status status, unsigned version);
/// An answer the core gives in the handler's stead (the policy's answer to a body it will not
/// read), finished and ready to send; the connection closes after it, since the rest of the
/// body is never read.
std::string closingReply(Response res, const http::request_header<>& head);
/// The handler's answer to a request read whole, finished and serialized into reply; whether
/// the connection stays open after it. The request goes, and its part of the budget (held)
/// with it, once the handler has answered. Apart from the exchange, so that the exchange's
/// own state stays small.
boost::asio::awaitable<bool> handlerReply(http::request_parser<ArrivingBody>& parser,
                                          MemoryBudget::Reservation& held, const Service& service,
                                          std::string& reply);
/// What goes out before the connection ends when reading a request failed: the policy's answer
/// to a body over the limit, 431 for a header block over it, 400 for a request that is not
/// HTTP; nothing when the peer closed or the request was cut short.
std::string failedReadReply(const boost::system::error_code& ec, const Request& head, const Policy& policy,
                            unsigned version);

}  // namespace detail

/// Writes what the stream takes at once, without waiting and without a trip through the
/// scheduler: a socket in non-blocking mode, or a stream that can (TLSStream::writeNow). The
/// bytes written; 0 when the stream would have to wait or cannot tell (ec clear), or has failed
/// (ec).
template <class Stream>
std::size_t writeNow(Stream& stream, std::string_view bytes, boost::system::error_code& ec) {
  ec = {};
  if constexpr (requires { stream.writeNow(boost::asio::buffer(bytes), ec); }) {
    return stream.writeNow(boost::asio::buffer(bytes), ec);
  } else if constexpr (requires {
                         stream.non_blocking();
                         stream.write_some(boost::asio::buffer(bytes), ec);
                       }) {
    if (stream.non_blocking()) {
      const std::size_t n = stream.write_some(boost::asio::buffer(bytes), ec);
      if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
        ec = {};
      }
      return n;
    }
  }
  return 0;
}

/// Sends the bytes, each write within the write-stall limit of the one before: a peer that
/// reads slowly is served, one that stops reading is cut off by the deadline. Gives the error
/// that ended the writing, if any.
template <class Stream>
boost::asio::awaitable<boost::system::error_code> writeWithProgress(Stream& stream, std::string_view bytes,
                                                                    Deadline& deadline,
                                                                    Timeouts::Duration stallLimit) {
  boost::system::error_code failed;
  bytes.remove_prefix(writeNow(stream, bytes, failed));
  if (failed) {
    co_return failed;
  }
  while (!bytes.empty()) {
    deadline.after(stallLimit);
    auto [ec, n] = co_await stream.async_write_some(boost::asio::buffer(bytes),
                                                    boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) {
      co_return ec;
    }
    bytes.remove_prefix(n);
  }
  co_return boost::system::error_code{};
}

namespace detail {

/// The shortest of the limits an HTTP/1.x connection sets: how far ahead its deadline's timer
/// is armed.
inline Timeouts::Duration shortestLimit(const Timeouts& timeouts) {
  return std::min({timeouts.idle, timeouts.header, timeouts.bodyStall, timeouts.writeStall});
}

// I/O completes as a tuple of the error and the result.
constexpr auto kUse = boost::asio::as_tuple(boost::asio::use_awaitable);

/// Parses the bytes the buffer already holds. Beast's reads parse them too, but then complete
/// through the scheduler even when no read was needed; a request that came whole in one read is
/// spared that trip. Gives need_more when the parser wants bytes that are not there yet (a read
/// must follow: Beast's, which parses again what is left), else the parser's error, if any.
inline boost::system::error_code parseBuffered(boost::beast::flat_buffer& buffer, http::basic_parser<true>& parser,
                                               bool headerOnly) {
  boost::system::error_code ec = http::error::need_more;
  if (buffer.size() != 0) {
    ec = {};
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (!ec && (used == 0 || (headerOnly && !parser.is_header_done()))) {
      ec = http::error::need_more;
    }
  }
  return ec;
}

/// Reads the body of a request whose header is parsed, while it fits its part of the memory
/// budget (held, grown as it comes): false when it no longer does. The read's error, if any,
/// goes into ec. Kept apart from the exchange, so that a request without a body (most of them)
/// does not carry the state of reading one.
template <class Stream>
boost::asio::awaitable<bool> readBody(Stream& stream, boost::beast::flat_buffer& buffer,
                                      http::request_parser<ArrivingBody>& parser, MemoryBudget::Reservation& held,
                                      const Service& service, Deadline& deadline, boost::system::error_code& ec) {
  // What a connection's read buffer may keep between pipelined requests; larger room made for
  // a body is given back.
  constexpr std::size_t kIdleBufferSize = 16 << 10;
  // Each read takes as much as the buffer has room for: reads of up to this size while a
  // body comes (a receipt of some megabytes would otherwise take thousands of reads).
  constexpr std::uint64_t kBodyReadSize = 64 << 10;
  constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();
  const Timeouts& timeouts = service.policy.timeouts;
  const auto charge = [&](std::uint64_t bytes) { return bodyCharge(bytes, service.policy.bodyCost); };

  if (expectsContinue(parser.get())) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    ec = co_await writeWithProgress(stream, kContinue, deadline, timeouts.writeStall);
    if (ec) {
      co_return true;
    }
  }
  if (service.bodyStream) {
    parser.get().body().stream = service.bodyStream(Request(parser.get().base()));
  }
  // An idle connection's buffer is small: give it room while the body comes, and give that
  // back after.
  const auto remaining = parser.content_length_remaining();
  const auto room = static_cast<std::size_t>(remaining ? std::min(*remaining, kBodyReadSize) : kBodyReadSize);
  if (buffer.capacity() - buffer.size() < room) {
    buffer.reserve(buffer.size() + room);
  }
  bool fits = true;
  // Each read must bring something within the stall limit; a body that keeps coming is never
  // cut.
  while (fits && !ec && !parser.is_done()) {
    deadline.after(timeouts.bodyStall);
    // The next read brings what the buffer holds and one read more at most; a large body that
    // needs room for them grows on a worker first.
    std::string& body = parser.get().body();
    const std::size_t needed =
        body.size() + static_cast<std::size_t>(std::min<std::uint64_t>(
                          buffer.size() + kBodyReadSize, parser.content_length_remaining().value_or(kUnbounded)));
    if (service.workers != nullptr && growsOnWorker(body, needed)) {
      const std::optional<std::uint64_t> announced =
          parser.content_length() ? std::optional<std::uint64_t>(*parser.content_length()) : std::nullopt;
      co_await makeRoomOn(*service.workers, body, needed, announced);
    }
    ec = parseBuffered(buffer, parser, false);
    if (ec == http::error::need_more) {
      std::size_t n = 0;
      std::tie(ec, n) = co_await http::async_read_some(stream, buffer, parser, kUse);
    }
    fits = held.growTo(charge(parser.get().body().arrived()));
  }
  if (buffer.capacity() > kIdleBufferSize) {
    buffer.shrink_to_fit();
  }
  co_return fits;
}

// One request, from its first bytes in the buffer, and its answer; true when the connection
// stays open for the next. Its parser and buffers live only as long as the exchange.
template <class Stream>
boost::asio::awaitable<bool> http1Exchange(Stream& stream, boost::beast::flat_buffer& buffer, const Service& service,
                                           Deadline& deadline) {
  const Limits& limits = service.policy.limits;
  const Timeouts& timeouts = service.policy.timeouts;

  deadline.after(timeouts.header);

  http::request_parser<ArrivingBody> parser;
  parser.header_limit(limits.header);
  parser.body_limit(limits.body);
  // What goes out for this request; the connection stays open only after a handler's answer
  // that keeps it alive.
  std::string reply;
  bool open = false;

  boost::system::error_code ec = parseBuffered(buffer, parser, true);
  if (ec == http::error::need_more) {
    std::size_t n = 0;
    std::tie(ec, n) = co_await http::async_read_header(stream, buffer, parser, kUse);
  }
  if (ec) {
    reply = failedReadReply(ec, Request(parser.get().base()), service.policy, 11);
  } else if (!usableTarget(parser.get())) {
    reply = plainAnswerBytes(http::status::bad_request, parser.get().version());
  } else {
    // The body's part of the memory budget, held until the handler ends: the announced length
    // before a byte of the body is read, or what has arrived of a body without one.
    MemoryBudget::Reservation held(service.policy.budget);
    // A body declared larger than the limit, or one the budget cannot take, is not read: the
    // client need not send it.
    bool fits = parser.is_done() ||
                held.growTo(bodyCharge(parser.content_length().value_or(0), service.policy.bodyCost));
    if (fits && !parser.is_done()) {
      fits = co_await readBody(stream, buffer, parser, held, service, deadline, ec);
    }
    if (!fits) {
      reply = closingReply(busyAnswer(service.policy, Request(parser.get().base())), parser.get().base());
    } else if (ec) {
      reply = failedReadReply(ec, Request(parser.get().base()), service.policy, parser.get().version());
    } else {
      deadline.clear();
      open = co_await handlerReply(parser, held, service, reply);
    }
  }
  if (!reply.empty()) {
    const boost::system::error_code wec = co_await writeWithProgress(stream, reply, deadline, timeouts.writeStall);
    open = open && !wec;
    keepReplyRoom(std::move(reply));
  }
  co_return open;
}

template <class Stream>
boost::asio::awaitable<void> http1Exchanges(Stream& stream, boost::beast::flat_buffer& buffer, const Service& service,
                                            Deadline& deadline) {
  // The first read of a request takes at most this much.
  constexpr std::size_t kFirstReadSize = 16 << 10;
  const Timeouts& timeouts = service.policy.timeouts;

  for (bool open = true; open;) {
    // Idle until the next request's first byte; its header block must be complete within the
    // header limit from then on. An idle TLS connection holds no read buffer: it is given
    // back, and taken again once the next request's bytes are there.
    if (buffer.size() == 0) {
      deadline.after(timeouts.idle);
      boost::system::error_code ec;
      std::size_t n = 0;
      if constexpr (kWaitBeforeReading<Stream>) {
        buffer.shrink_to_fit();
        if (std::tie(ec) = co_await asyncWaitReadable(stream, kUse); ec) {
          break;
        }
        // The bytes are there: read them without a further trip through the scheduler.
        if constexpr (requires { stream.readNow(boost::asio::mutable_buffer(), ec); }) {
          n = stream.readNow(buffer.prepare(boost::beast::read_size(buffer, kFirstReadSize)), ec);
        }
      }
      if (n == 0 && !ec) {
        std::tie(ec, n) = co_await stream.async_read_some(
            buffer.prepare(boost::beast::read_size(buffer, kFirstReadSize)), kUse);
      }
      if (ec) {
        break;
      }
      buffer.commit(n);
    }
    open = co_await http1Exchange(stream, buffer, service, deadline);
  }
  deadline.stop();
}

}  // namespace detail

/// Serves HTTP/1.x requests on a connected stream (a TCP socket, a TLS stream) until the peer
/// closes it, a request asks to close, the connection fails or a time-out of the policy passes
/// (then the stream's transport is shut). Keep-alive and pipelined requests are answered in
/// order. The buffer holds bytes read before (past a TLS handshake). Does not close the stream.
template <class Stream>
boost::asio::awaitable<void> serveHTTP1(Stream& stream, boost::beast::flat_buffer& buffer, const Service& service) {
  Deadline deadline(co_await boost::asio::this_coro::executor, detail::shortestLimit(service.policy.timeouts));
  deadline.shutWhenPassed(stream);
  co_await detail::http1Exchanges(stream, buffer, service, deadline);
}

}  // namespace httpcore
