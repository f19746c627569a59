// The HTTP/2 session on an in-memory connection: after the client preface, the input arrives
// as the client's bytes (frames of any kind, well formed or not) in pieces, the session
// running until it has nothing left to do after each; then the client's side ends. The
// handler knows no API: it echoes the body, answers "/big" with more than a stream's window,
// "/status/204" without content and "/fault" by throwing; small limits make oversized headers
// and bodies cheap to reach. The session must end once the client's side has, and what it
// wrote must be whole frames, its SETTINGS first, answers only on streams the client opened.

#include "check.hpp"
#include "httpcore/h2_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using httpcore::Request;
using httpcore::Response;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// How much of the input arrives at a time.
constexpr std::size_t kPiece = 512;

const httpcore::Service& service() {
  static const httpcore::Service instance{
      .handler = [](const Request& r) -> asio::awaitable<Response> {
        if (r.target() == "/fault") {
          throw std::runtime_error("a fault in the handler");
        }
        Response res{http::status::ok, r.version()};
        if (r.target() == "/status/204") {
          res.result(http::status::no_content);
        }
        res.body() = r.target() == "/big" ? std::string(100000, 'x') : std::string(r.body());
        co_return res;
      },
      .policy = {.limits = {.body = 1024, .header = 1024},
                 .tooLarge = [](const Request& head) {
                   Response res{http::status::payload_too_large, head.version()};
                   res.body() = "too large";
                   return res;
                 }}};
  return instance;
}

// Serves the connection's server side; `ended` tells that the session came to its end.
asio::awaitable<void> serve(beast::test::stream& server, bool& ended) {
  beast::flat_buffer buffer;
  co_await httpcore::serveHTTP2(server, buffer, service());
  ended = true;
}

// Runs what is ready until nothing is.
void settle(asio::io_context& io) {
  while (io.poll() > 0) {
  }
}

// What the server wrote, frame by frame (RFC 9113 4.1).
void checkFrames(std::string_view out) {
  bool first = true;
  while (!out.empty()) {
    fuzzcheck::require(out.size() >= 9, "the server writes whole frame headers");
    const auto byte = [&out](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(out[i])); };
    const std::uint32_t length = (byte(0) << 16) | (byte(1) << 8) | byte(2);
    const std::uint32_t type = byte(3);
    const std::uint32_t flags = byte(4);
    const std::uint32_t stream = ((byte(5) & 0x7Fu) << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8);
    fuzzcheck::require(out.size() - 9 >= length, "the server writes whole frames");
    if (first) {
      fuzzcheck::require(type == 0x4 && flags == 0 && stream == 0, "the server's SETTINGS come first");
      first = false;
    }
    if (type == 0x0 || type == 0x1) {
      fuzzcheck::require(stream % 2 == 1, "answers go on streams the client opened");
    }
    out.remove_prefix(9 + length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  beast::test::stream server(io);
  beast::test::stream client(io);
  server.connect(client);
  bool ended = false;
  asio::co_spawn(io, serve(server, ended), [](const std::exception_ptr& failure) {
    if (failure) {
      std::rethrow_exception(failure);
    }
  });

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  boost::system::error_code ec;
  asio::write(client, asio::buffer(kPreface), ec);
  for (std::size_t at = 0; at < input.size() && !ec; at += kPiece) {
    settle(io);
    const std::string_view piece = input.substr(at, std::min(kPiece, input.size() - at));
    asio::write(client, asio::buffer(piece), ec);
  }
  settle(io);
  client.close();
  io.run();

  fuzzcheck::require(ended, "the session ends once the client has gone");
  checkFrames(client.str());
  return 0;
}
