#include "httpcore/tls_acceptor.hpp"

#include "base/openssl_ptr.hpp"

#include "httpcore/http1_session.hpp"
#include "httpcore/listener.hpp"
#include "httpcore/test_support.hpp"
#include "httpcore/serve.hpp"

#include <gtest/gtest.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <openssl/ssl.h>
#include <sys/socket.h>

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

// Serves each connection with serveTLS. The handshake errors' summary is made on the server's
// thread with its first connection; held by the server's handler only, so it goes with the
// handler, before the server's io_context that its timer belongs to.
LoopbackServer::Serve servingTLS(const std::shared_ptr<asio::ssl::context>& context, const Service& service) {
  return [context, &service, handshakeErrors = std::make_shared<std::unique_ptr<LogSummary>>()](
             asio::ip::tcp::socket socket) {
    if (!*handshakeErrors) {
      *handshakeErrors = std::make_unique<LogSummary>(socket.get_executor(), "TLS handshake errors");
    }
    std::string peer = peerName(socket.remote_endpoint());
    return serveTLS(std::move(socket), context, service, **handshakeErrors, std::move(peer));
  };
}

// A TLS server of the naming service with a certificate of a CA of its own.
class TLSAcceptor : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = loadHTTPSContext(certs_.certPath, certs_.keyPath);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    server_ = std::make_unique<LoopbackServer>(servingTLS(*made, service_));
  }

  const TempDir dir_;
  const testsupport::Certificates certs_ = testsupport::makeCertificates(dir_.path());
  Seen seen_;
  const Service service_ = namingService(seen_);
  std::unique_ptr<LoopbackServer> server_;
};

TEST_F(TLSAcceptor, ALPNHandsEachConnectionToItsProtocolAndABadHandshakeEndsOnlyItsOwn) {
  // Plain HTTP to the TLS port fails its handshake.
  EXPECT_FALSE(base::RunCommandSync("curl", {"-sS", "--max-time", "10", server_->url() + "/plain"}).status.has_value());
  struct Case {
    const char* option;
    const char* answer;
  };
  for (const Case& c : {Case{"--http2", "GET /x|2\n"}, Case{"--http1.1", "GET /x|1.1\n"}}) {
    const base::CommandResult result = base::RunCommandSync(
        "curl", {"-sS", c.option, "--cacert", certs_.caPath, "-w", "|%{http_version}\n", server_->url("https") + "/x"});
    EXPECT_TRUE(result.status.has_value()) << result.output;
    EXPECT_EQ(result.output, c.answer) << c.option;
  }
  server_->stop();
  EXPECT_EQ(seen_, (Seen{"GET /x ", "GET /x "}));
}

// One request on a connection of OpenSSL's own client, which offers `session` to resume when
// given one; what the connection came to.
struct TLSExchange {
  std::string answer;
  int end = SSL_ERROR_NONE;  // what the read after the answer gave
  bool resumed = false;
  base::ossl::SslSessionPtr session;  // the session to resume next time
};

TLSExchange exchangeOverTLS(unsigned short port, std::string_view request, SSL_SESSION* session) {
  TLSExchange got;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  const timeval limit{.tv_sec = 10, .tv_usec = 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const base::ossl::SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  const base::ossl::SslPtr ssl(SSL_new(ctx.get()));
  SSL_set_fd(ssl.get(), socket.native_handle());
  if (session != nullptr) {
    SSL_set_session(ssl.get(), session);
  }
  if (SSL_connect(ssl.get()) != 1) {
    ADD_FAILURE() << "handshake failed";
    return got;
  }
  std::size_t n = 0;
  EXPECT_EQ(SSL_write_ex(ssl.get(), request.data(), request.size(), &n), 1);
  char piece[512];
  int result = 0;
  while ((result = SSL_read_ex(ssl.get(), piece, sizeof piece, &n)) == 1) {
    got.answer.append(piece, n);
  }
  got.end = SSL_get_error(ssl.get(), result);
  if (got.end == SSL_ERROR_ZERO_RETURN) {
    // The client's own close_notify: OpenSSL keeps the session only after a close of both sides.
    SSL_shutdown(ssl.get());
  }
  got.resumed = SSL_session_reused(ssl.get()) == 1;
  got.session.reset(SSL_get1_session(ssl.get()));
  return got;
}

// A connection that the server ends after its answer ends with close_notify, so that the client
// can tell the end from a cut and resume the session on its next connection.
TEST_F(TLSAcceptor, AConnectionTheServerClosesEndsWithCloseNotifyAndItsSessionResumes) {
  struct Case {
    const char* name;
    std::string_view request;
  };
  for (const Case& c : {Case{"HTTP/1.1 asking to close", "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
                        Case{"HTTP/1.0", "GET /b HTTP/1.0\r\n\r\n"}}) {
    SCOPED_TRACE(c.name);
    const TLSExchange first = exchangeOverTLS(server_->port(), c.request, nullptr);
    EXPECT_NE(first.answer.find("200 OK"), std::string::npos) << first.answer;
    EXPECT_EQ(first.end, SSL_ERROR_ZERO_RETURN);
    EXPECT_FALSE(first.resumed);
    ASSERT_NE(first.session, nullptr);
    const TLSExchange again = exchangeOverTLS(server_->port(), c.request, first.session.get());
    EXPECT_NE(again.answer.find("200 OK"), std::string::npos) << again.answer;
    EXPECT_EQ(again.end, SSL_ERROR_ZERO_RETURN);
    EXPECT_TRUE(again.resumed);
  }
  server_->stop();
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
  LoopbackServer tls(servingTLS(*context, service));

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
