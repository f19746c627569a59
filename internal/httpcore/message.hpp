#pragma once

#include "httpcore/response_fields.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace httpcore {

namespace http = boost::beast::http;

/// Takes a request body's bytes as they arrive, in place of the request holding them whole (see
/// Service::bodyStream).
class BodyStream {
 public:
  BodyStream() = default;
  virtual ~BodyStream() = default;
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;
  BodyStream(BodyStream&&) = delete;
  BodyStream& operator=(BodyStream&&) = delete;

  /// The body's next bytes, in order, on the connection's thread; each call's work follows the
  /// size of its bytes.
  virtual void write(std::string_view bytes) = 0;
};

/// A request's body: its bytes, or, for a request the service streamed, none of them and the
/// stream that took them as they came.
class BodyText : public std::string {
 public:
  using std::string::string;
  using std::string::operator=;
  BodyText() = default;
  // NOLINTNEXTLINE(google-explicit-constructor): a body is made from its text
  BodyText(std::string text) : std::string(std::move(text)) {}

  /// The stream that took the body's bytes; null when they are held here.
  std::shared_ptr<BodyStream> stream;
  /// How many bytes the stream took.
  std::uint64_t streamed = 0;

  /// The body's bytes that have arrived, held here or taken by the stream.
  [[nodiscard]] std::uint64_t arrived() const { return stream ? streamed : size(); }
  /// Gives the body's next bytes to its stream (it has one).
  void take(std::string_view bytes) {
    stream->write(bytes);
    streamed += bytes.size();
  }
};

/// The body type of a Request (a BodyText).
struct RequestBody {
  using value_type = BodyText;
  static std::uint64_t size(const value_type& body) { return body.size(); }
};

/// A request as a handler sees it, over either protocol: headers and the body, whole or taken by
/// its stream. HTTP/2 requests carry version 20 and their :authority as Host.
using Request = http::request<RequestBody>;

/// The answer a handler gives; the session finishes it (finishResponse) before sending.
using Response = http::response<http::string_body, ResponseFields>;

/// What the core serves: a callable from a request to its awaited answer. Shared by every
/// connection and protocol, and called for several requests at once. The handler may take the
/// request's body (a large one need not be held while the answer is made); the rest of the
/// request is read again after it answers.
using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

/// Gives a request whose body is coming a stream to take it as it arrives (Service::bodyStream),
/// given its head; null to have the body held whole.
using BodyStreams = std::function<std::shared_ptr<BodyStream>(const Request& head)>;

}  // namespace httpcore
