#include "printagent/http_session.hpp"

#include "base/log.hpp"
#include "printagent/router.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include <ctime>

namespace printagent {
namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
// What a connection's read buffer may keep between requests; larger room made for a body
// is given back.
constexpr std::size_t kIdleBufferSize = 16 << 10;

// A plain-text answer from the HTTP layer itself (malformed requests), closing the connection.
Response plainError(http::status status, unsigned version) {
  Response res{status, version == 10 ? 10U : 11U};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = std::to_string(static_cast<unsigned>(status)) + " " + std::string(http::obsolete_reason(status));
  res.keep_alive(false);
  res.set(http::field::date, httpDate());
  res.prepare_payload();
  return res;
}

// Errors of the HTTP parser itself, as opposed to the connection's.
bool isParseError(const boost::system::error_code& ec) {
  return ec.category() == make_error_code(http::error::bad_method).category();
}

bool expectsContinue(const Request& req) {
  const auto expect = req.find(http::field::expect);
  return expect != req.end() && beast::iequals(expect->value(), "100-continue") && req.version() >= 11;
}

// The whole answer in one buffer, so it leaves in one write: the status line, the header
// fields as set, a blank line and (unless only the head is wanted) the body.
std::string serialize(const Response& res, bool headOnly) {
  std::string out;
  const boost::beast::string_view reason = res.reason().empty() ? http::obsolete_reason(res.result()) : res.reason();
  std::size_t size = 32 + reason.size() + (headOnly ? 0 : res.body().size());
  for (const auto& field : res) {
    size += field.name_string().size() + field.value().size() + 4;
  }
  out.reserve(size);
  out.append(res.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  out.append(std::to_string(res.result_int()));
  out.push_back(' ');
  out.append(reason);
  out.append("\r\n");
  for (const auto& field : res) {
    out.append(field.name_string());
    out.append(": ");
    out.append(field.value());
    out.append("\r\n");
  }
  out.append("\r\n");
  if (!headOnly) {
    out.append(res.body());
  }
  return out;
}

template <class Stream>
asio::awaitable<bool> writeResponse(Stream& stream, const Response& res, bool headOnly) {
  const std::string bytes = serialize(res, headOnly);
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), kUse);
  (void)n;
  co_return !ec;
}

// The body is larger than the agent reads. The rest of it is never read, so the connection
// cannot carry another request and closes after the answer.
template <class Stream>
asio::awaitable<void> writeTooLarge(Stream& stream, const Request& head) {
  Response res{http::status::payload_too_large, head.version()};
  applyCORS(res, head);
  writeErr(res, 413, "request body too large");
  res.keep_alive(false);
  finishResponse(res, head);
  co_await writeResponse(stream, res, false);
}

template <class Stream>
asio::awaitable<void> session(Stream& stream, beast::flat_buffer& buffer, const Server& server) {
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);

    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kUse);
    (void)n;
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      co_return;  // the peer closed between requests
    }
    if (ec == http::error::body_limit) {
      co_await writeTooLarge(stream, parser.get());
      co_return;
    }
    if (ec) {
      if (ec == http::error::header_limit) {
        Response res = plainError(http::status::request_header_fields_too_large, 11);
        co_await writeResponse(stream, res, false);
      } else if (isParseError(ec) && ec != http::error::partial_message) {
        Response res = plainError(http::status::bad_request, 11);
        co_await writeResponse(stream, res, false);
      }
      co_return;
    }

    const Request& head = parser.get();
    const unsigned version = head.version();
    if (!parseRequestTarget(head.target()) && !(head.target() == "*" && head.method_string() == "OPTIONS")) {
      Response res = plainError(http::status::bad_request, version);
      co_await writeResponse(stream, res, false);
      co_return;
    }
    const bool tooLarge = parser.content_length() && *parser.content_length() > kBodyLimit;
    if (!tooLarge && !parser.is_done() && expectsContinue(head)) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(kContinue), kUse);
      (void)wn;
      if (wec) {
        co_return;
      }
    }
    if (!tooLarge && !parser.is_done()) {
      // Each read takes as much as the buffer has room for, and an idle connection's buffer
      // is small: give it room for reads of up to 64 KiB while the body comes (a receipt of
      // some megabytes would otherwise take thousands of reads), and give that back after.
      constexpr std::uint64_t kBodyReadSize = 64 << 10;
      const auto remaining = parser.content_length_remaining();
      const auto room = static_cast<std::size_t>(remaining ? std::min(*remaining, kBodyReadSize) : kBodyReadSize);
      if (buffer.capacity() - buffer.size() < room) {
        buffer.reserve(buffer.size() + room);
      }
      std::tie(ec, n) = co_await http::async_read(stream, buffer, parser, kUse);
      if (buffer.capacity() > kIdleBufferSize) {
        buffer.shrink_to_fit();
      }
    }
    if (tooLarge || ec == http::error::body_limit) {
      co_await writeTooLarge(stream, parser.get());
      co_return;
    }
    if (ec) {
      if (isParseError(ec) && ec != http::error::partial_message) {
        Response res = plainError(http::status::bad_request, version);
        co_await writeResponse(stream, res, false);
      }
      co_return;
    }

    Request req = parser.release();
    Response res = co_await server.Serve(req);
    finishResponse(res, req);
    const bool keepAlive = res.keep_alive();
    if (!co_await writeResponse(stream, res, req.method() == http::verb::head)) {
      co_return;
    }
    if (!keepAlive) {
      co_return;
    }
  }
}

}  // namespace

std::string httpDate() {
  // Formatting the date is the costliest part of a small answer: keep it for a second.
  thread_local std::time_t cachedSecond = 0;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[40];
    const std::size_t len = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cached.assign(text, len);
    cachedSecond = now;
  }
  return cached;
}

void finishResponse(Response& res, const Request& req) {
  res.version(req.version() == 10 ? 10 : 11);
  res.set(http::field::date, httpDate());
  const bool keepAlive = req.keep_alive() && res.keep_alive();
  if (res.result() == http::status::no_content || res.result() == http::status::not_modified) {
    res.body().clear();
    res.erase(http::field::content_length);
  } else {
    res.content_length(res.body().size());
  }
  res.keep_alive(keepAlive);
}

asio::awaitable<void> serveHTTP1(asio::ip::tcp::socket socket, const Server& server) {
  beast::flat_buffer buffer;
  co_await session(socket, buffer, server);
  boost::system::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

asio::awaitable<void> serveHTTP1(asio::ssl::stream<asio::ip::tcp::socket>& stream, beast::flat_buffer& buffer,
                                 const Server& server) {
  co_await session(stream, buffer, server);
}

}  // namespace printagent
