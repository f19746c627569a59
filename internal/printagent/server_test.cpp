#include "base/quote.hpp"
#include "printagent/envelope.hpp"
#include "printagent/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace printagent {
namespace {

// The runtime services of the servers under test.
printer::Dispatcher& testPrinters() {
  static printer::Dispatcher printers;
  return printers;
}

const Services kServices{.printers = testPrinters()};

Response serve(const Server& server, const std::string& method, const std::string& target,
               const std::vector<std::pair<std::string, std::string>>& headers = {}, std::string body = {}) {
  Request req{http::string_to_verb(method), target, 11};
  if (req.method() == http::verb::unknown) {
    req.method_string(method);
  }
  for (const auto& [name, value] : headers) {
    req.insert(name, value);
  }
  req.body() = std::move(body);
  req.prepare_payload();
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, server.Serve(req), boost::asio::use_future);
  io.run();
  return future.get();
}

class ServerTest : public ::testing::Test {
 protected:
  Server server{Config{.Port = 0, .BindHost = "127.0.0.1", .CertDir = "", .Version = "1.0.0", .Platform = "darwin/amd64"},
                kServices};
};

void expectCORS(const Response& res, std::string_view allowHeaders = "Content-Type") {
  EXPECT_EQ(res["Access-Control-Allow-Origin"], "*");
  EXPECT_EQ(res["Access-Control-Allow-Methods"], "GET, POST, OPTIONS");
  EXPECT_EQ(res["Access-Control-Max-Age"], "86400");
  EXPECT_EQ(res["Access-Control-Allow-Private-Network"], "true");
  EXPECT_EQ(res["Access-Control-Allow-Headers"], allowHeaders);
}

TEST_F(ServerTest, NewServerReplacesNonPositivePorts) {
  for (const std::int64_t port : {0LL, -5LL, static_cast<long long>(INT64_MIN)}) {
    EXPECT_EQ(NewServer(Config{.Port = port}, kServices).config().Port, 9110);
  }
  EXPECT_EQ(NewServer(Config{.Port = 70000}, kServices).config().Port, 70000);
}

TEST_F(ServerTest, HealthAnswersTheExactEnvelope) {
  for (const std::string target : {"/health", "/health?x=1"}) {
    const Response res = serve(server, "GET", target);
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res[http::field::content_type], "application/json");
    EXPECT_EQ(res.body(),
              "{\"code\":1,\"data\":{\"name\":\"brelin-print\",\"ok\":true,\"platform\":\"darwin/amd64\",\"version\":\"1.0.0\"},"
              "\"message\":\"OK\"}\n");
    expectCORS(res);
  }
}

TEST_F(ServerTest, WrongMethodsGet405OnEveryRoute) {
  const std::pair<std::string, std::string> cases[] = {
      {"POST", "/health"}, {"HEAD", "/health"}, {"get", "/health"}, {"PUT", "/setup"},
      {"HEAD", "/ca.pem"}, {"POST", "/printers"}, {"GET", "/print"}, {"post", "/print"},
      {"GET", "/print/test"}, {"DELETE", "/print/test"},
  };
  for (const auto& [method, target] : cases) {
    const Response res = serve(server, method, target);
    EXPECT_EQ(res.result_int(), 405) << method << " " << target;
    EXPECT_EQ(res.body(), "{\"code\":0,\"message\":\"method not allowed\"}\n");
    EXPECT_EQ(res[http::field::content_type], "application/json");
    expectCORS(res);
  }
}

TEST_F(ServerTest, PreflightsSucceedForEveryPath) {
  for (const std::string target : {"/print", "/nope", "/health/", "//x/../y"}) {
    const Response plain = serve(server, "OPTIONS", target);
    EXPECT_EQ(plain.result_int(), 204) << target;
    EXPECT_EQ(plain.body(), "");
    expectCORS(plain);
    const Response asked = serve(server, "OPTIONS", target, {{"Access-Control-Request-Headers", "content-type, x-pos-id"}});
    expectCORS(asked, "content-type, x-pos-id");
    const Response empty = serve(server, "OPTIONS", target, {{"Access-Control-Request-Headers", ""}});
    expectCORS(empty);
  }
  // Only the exact method name is a preflight.
  EXPECT_EQ(serve(server, "options", "/health").result_int(), 405);
}

TEST_F(ServerTest, FirstRequestHeaderValueIsCopied) {
  const Response res = serve(server, "GET", "/health",
                             {{"Access-Control-Request-Headers", "x-first"}, {"Access-Control-Request-Headers", "x-second"}});
  expectCORS(res, "x-first");
}

TEST_F(ServerTest, UnknownPathsGetPlainText404) {
  for (const std::string target : {"/nope", "/health/", "/PRINT", "/print/test/x", "/"}) {
    const Response res = serve(server, "GET", target);
    EXPECT_EQ(res.result_int(), 404) << target;
    EXPECT_EQ(res.body(), "404 page not found\n");
    EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
    expectCORS(res);
  }
}

TEST_F(ServerTest, UncleanPathsRedirectWithTheQuery) {
  struct Case {
    std::string method, target, location;
  };
  const Case cases[] = {
      {"GET", "//health?x=1", "/health?x=1"},
      {"GET", "/print/./test", "/print/test"},
      {"POST", "/x/../print", "/print"},
      {"GET", "/nope//deeper", "/nope/deeper"},
  };
  for (const auto& c : cases) {
    const Response res = serve(server, c.method, c.target);
    EXPECT_EQ(res.result_int(), 301) << c.target;
    EXPECT_EQ(res[http::field::location], c.location);
    expectCORS(res);
  }
}

TEST_F(ServerTest, PercentEncodedPathsMatchTheirDecodedForm) {
  EXPECT_EQ(serve(server, "GET", "/%68ealth").result_int(), 200);
}

TEST_F(ServerTest, ListensOnTheTrimmedBindHostOrLoopback) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "127.0.0.1:9110"},        {" \t ", "127.0.0.1:9110"},   {" 0.0.0.0 ", "0.0.0.0:9110"},
      {"localhost", "localhost:9110"}, {"::1", "::1:9110"},
  };
  for (const auto& [bindHost, address] : cases) {
    EXPECT_EQ(NewServer(Config{.BindHost = bindHost}, kServices).listenAddress(), address) << base::Quote(bindHost);
  }
  EXPECT_EQ(NewServer(Config{.Port = 70000}, kServices).listenAddress(), "127.0.0.1:70000");
}

TEST_F(ServerTest, OversizedBodiesAreAnsweredWithCORSAndAnEnvelope) {
  const httpcore::Policy policy = server.service().policy;
  EXPECT_EQ(policy.limits.body, httpcore::kBodyLimit);
  Request head{http::verb::post, "/print", 11};
  head.set("Access-Control-Request-Headers", "x-pos-id");
  ASSERT_TRUE(policy.tooLarge);
  const Response res = policy.tooLarge(head);
  EXPECT_EQ(res.result_int(), 413);
  EXPECT_EQ(res[http::field::content_type], "application/json");
  EXPECT_EQ(res.body(), "{\"code\":0,\"message\":\"request body too large\"}\n");
  expectCORS(res, "x-pos-id");
}

TEST(Envelope, EscapesMarkupInMessages) {
  Response res;
  writeErr(res, 400, "connect <printer> & co: refused");
  EXPECT_EQ(res.result_int(), 400);
  EXPECT_EQ(res.body(), "{\"code\":0,\"message\":\"connect \\u003cprinter\\u003e \\u0026 co: refused\"}\n");
  writeErr(res, 500, "");
  EXPECT_EQ(res.body(), "{\"code\":0,\"message\":\"\"}\n");
}

}  // namespace
}  // namespace printagent
