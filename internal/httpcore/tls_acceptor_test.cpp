#include "httpcore/tls_acceptor.hpp"

#include "httpcore/http1_session.hpp"
#include "httpcore/listener.hpp"
#include "httpcore/test_support.hpp"
#include "httpcore/serve.hpp"

#include <gtest/gtest.h>

#include <boost/beast/core/flat_buffer.hpp>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace httpcore {
namespace {
namespace asio = boost::asio;
using testsupport::LoopbackServer;
using testsupport::namingService;
using testsupport::Seen;
using testsupport::TempDir;

TEST(TLSAcceptor, ALPNHandsEachConnectionToItsProtocolAndABadHandshakeEndsOnlyItsOwn) {
  const TempDir dir;
  const testsupport::Certificates certs = testsupport::makeCertificates(dir.path());
  auto context = loadHTTPSContext(certs.certPath, certs.keyPath);
  ASSERT_TRUE(context.has_value()) << context.error().message();
  Seen seen;
  const Service service = namingService(seen);
  // Made on the server's thread with its first connection; held by the server's handler only, so
  // it goes with the handler, before the server's io_context that its timer belongs to.
  LoopbackServer server([&, handshakeErrors = std::make_shared<std::unique_ptr<LogSummary>>()](
                            asio::ip::tcp::socket socket) {
    if (!*handshakeErrors) {
      *handshakeErrors = std::make_unique<LogSummary>(socket.get_executor(), "TLS handshake errors");
    }
    std::string peer = peerName(socket.remote_endpoint());
    return serveTLS(std::move(socket), *context, service, **handshakeErrors, std::move(peer));
  });

  // Plain HTTP to the TLS port fails its handshake.
  EXPECT_FALSE(base::RunCommandSync("curl", {"-sS", "--max-time", "10", server.url() + "/plain"}).status.has_value());
  struct Case {
    const char* option;
    const char* answer;
  };
  for (const Case& c : {Case{"--http2", "GET /x|2\n"}, Case{"--http1.1", "GET /x|1.1\n"}}) {
    const base::CommandResult result = base::RunCommandSync(
        "curl", {"-sS", c.option, "--cacert", certs.caPath, "-w", "|%{http_version}\n", server.url("https") + "/x"});
    EXPECT_TRUE(result.status.has_value()) << result.output;
    EXPECT_EQ(result.output, c.answer) << c.option;
  }
  server.stop();
  EXPECT_EQ(seen, (Seen{"GET /x ", "GET /x "}));
}

// An answer far larger than the socket takes at once: the first write takes what it can without
// waiting, and the rest follows as a slow client reads it, over TCP and over TLS alike.
TEST(HTTP1OverSockets, AnAnswerTheSocketCannotTakeAtOnceArrivesWhole) {
  const TempDir dir;
  const testsupport::Certificates certs = testsupport::makeCertificates(dir.path());
  auto context = loadHTTPSContext(certs.certPath, certs.keyPath);
  ASSERT_TRUE(context.has_value()) << context.error().message();
  // More than a loopback socket's send and receive buffers hold together.
  const std::string body = testsupport::patternedBytes(std::size_t{16} << 20);
  const Service service{.handler = [&body](Request& r) -> asio::awaitable<Response> {
    Response res{http::status::ok, r.version()};
    res.body() = body;
    co_return res;
  }};
  LoopbackServer plain([&service](asio::ip::tcp::socket socket) -> asio::awaitable<void> {
    boost::beast::flat_buffer buffer;
    co_await serveHTTP1(socket, buffer, service);
  });
  LoopbackServer tls([&, handshakeErrors = std::make_shared<std::unique_ptr<LogSummary>>()](
                         asio::ip::tcp::socket socket) {
    if (!*handshakeErrors) {
      *handshakeErrors = std::make_unique<LogSummary>(socket.get_executor(), "TLS handshake errors");
    }
    std::string peer = peerName(socket.remote_endpoint());
    return serveTLS(std::move(socket), *context, service, **handshakeErrors, std::move(peer));
  });

  for (const std::string& url : {plain.url() + "/big", tls.url("https") + "/big"}) {
    const std::string saved = dir.path() + "/answer";
    const base::CommandResult result =
        base::RunCommandSync("curl", {"-sS", "--http1.1", "--limit-rate", "32M", "--max-time", "60", "--cacert",
                                      certs.caPath, "-o", saved, url});
    ASSERT_TRUE(result.status.has_value()) << url << ": " << result.output;
    std::ifstream in(saved, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got.size(), body.size()) << url;
    EXPECT_TRUE(got == body) << url << ": the answer's bytes changed";
  }
}

}  // namespace
}  // namespace httpcore
