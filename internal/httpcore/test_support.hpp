#pragma once

// What the core's tests share beside the common test support: a handler that knows no API, a
// server on a loopback port, programs run to their end, and certificates made by the openssl tool.

#include "base/process.hpp"
#include "httpcore/listener.hpp"
#include "httpcore/service.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httpcore::testsupport {

/// What the handler was asked, one "METHOD target body" line per request, in order.
using Seen = std::vector<std::string>;

/// Answers 200 with the text "METHOD target" (status N instead for "/status/N") and notes each
/// request in `seen`, which must outlive the service. `tooLarge`, if any, becomes the policy's
/// answer to oversized bodies.
inline Service namingService(Seen& seen, Limits limits = {}, std::function<Response(const Request&)> tooLarge = {}) {
  Handler handler = [&seen](const Request& r) -> boost::asio::awaitable<Response> {
    const std::string_view target = r.target();
    seen.push_back(std::string(r.method_string()) + " " + std::string(target) + " " + r.body());
    Response res{http::status::ok, r.version()};
    res.set(http::field::content_type, "text/plain");
    res.body() = std::string(r.method_string()) + " " + std::string(target);
    constexpr std::string_view kStatus = "/status/";
    if (target.starts_with(kStatus)) {
      unsigned status = 0;
      std::from_chars(target.data() + kStatus.size(), target.data() + target.size(), status);
      res.result(status);
    }
    co_return res;
  };
  return Service{.handler = std::move(handler), .policy = Policy{.limits = limits, .tooLarge = std::move(tooLarge)}};
}

/// Answers 200 with the target as plain text, noting for each request how many requests the
/// gate had in flight as it ran; a request for "/stop" stops the gate. Both must outlive the
/// service, which passes its requests through the gate.
inline Service gatedService(RequestGate& gate, std::vector<std::size_t>& inFlight) {
  Handler handler = [&gate, &inFlight](const Request& r) -> boost::asio::awaitable<Response> {
    inFlight.push_back(gate.inFlight());
    if (r.target() == "/stop") {
      gate.stop();
    }
    Response res{http::status::ok, r.version()};
    res.set(http::field::content_type, "text/plain");
    res.body() = std::string(r.target());
    co_return res;
  };
  return Service{.handler = std::move(handler), .gate = &gate};
}

/// `size` bytes in a pattern that does not repeat every few bytes, for a long body.
inline std::string patternedBytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  }
  return bytes;
}

/// Notes "METHOD target size intact" (or "changed" when the body is not `expected`) for each
/// request, adding "within" when the body's room did not pass its Content-Length, and answers
/// 200. Large bodies grow on `workers`. `seen` must outlive the service.
inline Service bodyCheckingService(Seen& seen, const std::string& expected, base::WorkerPool& workers) {
  Handler handler = [&seen, &expected](const Request& r) -> boost::asio::awaitable<Response> {
    std::string note = std::string(r.method_string()) + " " + std::string(r.target()) + " " +
                       std::to_string(r.body().size()) + (r.body() == expected ? " intact" : " changed");
    if (const auto length = r.find(http::field::content_length); length != r.end()) {
      note += r.body().capacity() <= std::stoull(std::string(length->value())) ? " within" : " past";
    }
    seen.push_back(std::move(note));
    co_return Response{http::status::ok, r.version()};
  };
  return Service{.handler = std::move(handler), .workers = &workers};
}

/// Takes a body as it arrives and keeps it.
class RecordingStream final : public BodyStream {
 public:
  void write(std::string_view bytes) override { bytes_.append(bytes); }
  [[nodiscard]] const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

/// Gives the bodies of requests whose target starts with "/stream" a RecordingStream, and notes
/// for each request "METHOD target held=N streamed=M intact|changed", where N counts the bytes the
/// request holds, M those its stream took ("none" without one), and "intact" says that what came,
/// held or streamed, is `expected`. Answers 200. `seen` must outlive the service.
inline Service streamingService(Seen& seen, const std::string& expected) {
  Handler handler = [&seen, &expected](const Request& r) -> boost::asio::awaitable<Response> {
    const auto* stream = dynamic_cast<const RecordingStream*>(r.body().stream.get());
    const std::string& came = stream != nullptr ? stream->bytes() : r.body();
    seen.push_back(std::string(r.method_string()) + " " + std::string(r.target()) +
                   " held=" + std::to_string(r.body().size()) +
                   " streamed=" + (stream != nullptr ? std::to_string(stream->bytes().size()) : "none") +
                   (came == expected ? " intact" : " changed"));
    co_return Response{http::status::ok, r.version()};
  };
  BodyStreams streams = [](const Request& head) -> std::shared_ptr<BodyStream> {
    if (head.target().starts_with("/stream")) {
      return std::make_shared<RecordingStream>();
    }
    return nullptr;
  };
  return Service{.handler = std::move(handler), .bodyStream = std::move(streams)};
}

/// Serves connections on a loopback port from a thread of its own until stopped: the core's
/// listener hands each accepted socket to `serve`.
class LoopbackServer {
 public:
  using Serve = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;

  explicit LoopbackServer(Serve serve) : serve_(std::move(serve)) {
    auto acceptor = listenTCP(io_, "127.0.0.1:0");
    if (!acceptor) {
      ADD_FAILURE() << acceptor.error().message();
      return;
    }
    acceptor_.emplace(std::move(*acceptor));
    port_ = acceptor_->local_endpoint().port();
    const auto onConnection = [this](boost::asio::ip::tcp::socket socket, const boost::asio::ip::tcp::endpoint&) {
      boost::asio::co_spawn(io_, serve_(std::move(socket)), boost::asio::detached);
    };
    boost::asio::co_spawn(io_, acceptLoop(*acceptor_, onConnection), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoopbackServer() { stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  [[nodiscard]] unsigned short port() const { return port_; }
  /// "http://127.0.0.1:PORT" or with another scheme.
  [[nodiscard]] std::string url(std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }

  /// Stops serving and waits for the thread; what the handler noted is safe to read after.
  void stop() {
    if (thread_.joinable()) {
      io_.stop();
      thread_.join();
    }
  }

 private:
  boost::asio::io_context io_{1};
  Serve serve_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
};

/// The text with each Date header's value replaced by "D", in either spelling ("Date", "date").
inline std::string withoutDates(const std::string& text) {
  return std::regex_replace(text, std::regex("([Dd]ate): [^\r]*"), "$1: D");
}

using ::testsupport::TempDir;

/// A CA and a server certificate for localhost and 127.0.0.1 that it signed, with their keys,
/// as PEM files.
struct Certificates {
  std::string caPath;
  std::string certPath;
  std::string keyPath;
};

/// Makes new Certificates in dir with the openssl tool (P-256 keys, PKCS #8); a failure fails
/// the test.
inline Certificates makeCertificates(const std::filesystem::path& dir) {
  const auto file = [&dir](const char* name) { return (dir / name).string(); };
  const auto openssl = [](std::vector<std::string> args) {
    const base::CommandResult result = base::RunCommandSync("openssl", std::move(args));
    EXPECT_TRUE(result.status.has_value()) << result.output;
  };
  const std::vector<std::string> newKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
  auto args = std::vector<std::string>{"req", "-x509", "-subj", "/CN=httpcore test CA", "-days", "2"};
  args.insert(args.end(), newKey.begin(), newKey.end());
  args.insert(args.end(), {"-keyout", file("ca-key.pem"), "-out", file("ca.pem")});
  openssl(args);
  args = std::vector<std::string>{"req", "-new", "-subj", "/CN=localhost"};
  args.insert(args.end(), newKey.begin(), newKey.end());
  args.insert(args.end(), {"-keyout", file("key.pem"), "-out", file("request.pem")});
  openssl(args);
  std::ofstream(file("extensions.cnf")) << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
  openssl({"x509", "-req", "-in", file("request.pem"), "-CA", file("ca.pem"), "-CAkey", file("ca-key.pem"),
           "-CAcreateserial", "-days", "2", "-extfile", file("extensions.cnf"), "-out", file("cert.pem")});
  return Certificates{.caPath = file("ca.pem"), .certPath = file("cert.pem"), .keyPath = file("key.pem")};
}

}  // namespace httpcore::testsupport
