#include "httpcore/h2_session.hpp"

#include "httpcore/test_support.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace httpcore {
namespace {
namespace asio = boost::asio;
namespace json = boost::json;
using testsupport::LoopbackServer;
using testsupport::namingService;
using testsupport::Seen;

// One answer as nghttp received it: the status, the other header fields in order (of the date
// only its presence) and the number of body bytes.
std::string answerOf(const json::value& entry) {
  const json::object& response = entry.at("response").as_object();
  std::string text = std::to_string(response.at("status").as_int64());
  for (const json::value& header : response.at("headers").as_array()) {
    const std::string name(header.at("name").as_string());
    if (name != ":status") {
      text += " " + name + (name == "date" ? "" : "=" + std::string(header.at("value").as_string()));
    }
  }
  return text + " body=" + std::to_string(response.at("content").at("size").as_int64());
}

// Runs nghttp (prior knowledge, one connection, a stream per URL) and returns each answer,
// in the order of the URLs. nghttp's HTTP/2 library refuses a length or a body on 204 and
// 304 and a body on an answer to HEAD.
std::vector<std::string> nghttp(std::vector<std::string> args) {
  args.insert(args.begin(), {"--null-out", "--har=-"});
  const base::CommandResult result = base::RunCommandSync("nghttp", args);
  EXPECT_TRUE(result.status.has_value()) << result.output;
  boost::system::error_code ec;
  const json::value har = json::parse(result.output, ec);
  EXPECT_FALSE(ec) << result.output;
  std::vector<std::string> answers;
  if (!ec) {
    for (const json::value& entry : har.at("log").at("entries").as_array()) {
      answers.push_back(answerOf(entry));
    }
  }
  return answers;
}

// Each connection of a loopback server served as HTTP/2 (prior knowledge) with the service.
LoopbackServer::Serve servingHTTP2(const Service& service) {
  return [&service](asio::ip::tcp::socket socket) -> asio::awaitable<void> {
    boost::beast::flat_buffer buffer;
    co_await serveHTTP2(socket, buffer, service);
  };
}

// A file in the directory holding a request body, for nghttp's --data.
std::string bodyFile(const testsupport::TempDir& dir, const char* name, const std::string& bytes) {
  std::string path = (dir / name).string();
  std::ofstream(path) << bytes;
  return path;
}

TEST(HTTP2Session, StreamsAreAnsweredThroughFinishResponse) {
  Seen seen;
  const Service service = namingService(seen, Limits{.body = 16}, [](const Request& head) {
    Response res{http::status::payload_too_large, head.version()};
    res.set(http::field::content_type, "text/plain");
    res.body() = "too large: " + std::string(head.target());
    return res;
  });
  LoopbackServer server(servingHTTP2(service));
  const testsupport::TempDir dir;
  const std::string fits = bodyFile(dir, "fits", "0123456789abcdef");
  const std::string big = bodyFile(dir, "big", "0123456789abcdefg");

  // Three streams on one connection.
  EXPECT_EQ(nghttp({server.url() + "/a", server.url() + "/status/204", server.url() + "/status/304"}),
            (std::vector<std::string>{
                "200 content-type=text/plain date content-length=6 body=6",
                "204 content-type=text/plain date body=0",
                "304 content-type=text/plain date body=0",
            }));
  // HEAD keeps the length of the body it does not get.
  EXPECT_EQ(nghttp({"-H", ":method: HEAD", server.url() + "/h"}),
            std::vector<std::string>{"200 content-type=text/plain date content-length=7 body=0"});
  // A body of the limit reaches the handler; one byte more gets the policy's answer.
  EXPECT_EQ(nghttp({"--data=" + fits, server.url() + "/fits"}),
            std::vector<std::string>{"200 content-type=text/plain date content-length=10 body=10"});
  EXPECT_EQ(nghttp({"--data=" + big, server.url() + "/big"}),
            std::vector<std::string>{"413 content-type=text/plain date content-length=15 body=15"});
  server.stop();
  EXPECT_EQ(seen, (Seen{"GET /a ", "GET /status/204 ", "GET /status/304 ", "HEAD /h ", "POST /fits 0123456789abcdef"}));
}

TEST(HTTP2Session, AStoppingServersGateTurnsNewStreamsAway) {
  IdleMemoryRelease idle;
  RequestGate gate(idle);
  std::vector<std::size_t> inFlight;
  const Service service = testsupport::gatedService(gate, inFlight);
  LoopbackServer server(servingHTTP2(service));
  EXPECT_EQ(nghttp({server.url() + "/a"}),
            std::vector<std::string>{"200 content-type=text/plain date content-length=2 body=2"});
  EXPECT_EQ(nghttp({server.url() + "/stop"}),
            std::vector<std::string>{"200 content-type=text/plain date content-length=5 body=5"});
  EXPECT_EQ(nghttp({server.url() + "/late"}),
            std::vector<std::string>{"503 content-type=text/plain; charset=utf-8 date content-length=23 body=23"});
  server.stop();
  EXPECT_EQ(inFlight, (std::vector<std::size_t>{1, 1}));
  EXPECT_EQ(gate.inFlight(), 0U);
}

// Two long bodies at once on one connection, each past the size at which it grows on a worker
// (leaving its exchange meanwhile).
TEST(HTTP2Session, LongBodiesGrowingOnAWorkerArriveIntact) {
  const std::string body = testsupport::patternedBytes(5 << 20);
  base::WorkerPool workers(1);
  Seen seen;
  const Service service = testsupport::bodyCheckingService(seen, body, workers);
  LoopbackServer server(servingHTTP2(service));
  const testsupport::TempDir dir;
  const std::string file = bodyFile(dir, "long", body);
  EXPECT_EQ(nghttp({"--data=" + file, server.url() + "/one", server.url() + "/two"}),
            (std::vector<std::string>{"200 date content-length=0 body=0", "200 date content-length=0 body=0"}));
  server.stop();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (Seen{"POST /one 5242880 intact within", "POST /two 5242880 intact within"}));
}

// Streams on one connection whose bodies go to a stream each, beside one held whole.
TEST(HTTP2Session, BodiesGivenAStreamGoToItAsTheyArrive) {
  const std::string body = testsupport::patternedBytes(3 << 20);
  Seen seen;
  const Service service = testsupport::streamingService(seen, body);
  LoopbackServer server(servingHTTP2(service));
  const testsupport::TempDir dir;
  const std::string file = bodyFile(dir, "long", body);
  EXPECT_EQ(nghttp({"--data=" + file, server.url() + "/stream/one", server.url() + "/stream/two",
                    server.url() + "/held"}),
            std::vector<std::string>(3, "200 date content-length=0 body=0"));
  server.stop();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (Seen{"POST /held held=3145728 streamed=none intact",
                        "POST /stream/one held=0 streamed=3145728 intact",
                        "POST /stream/two held=0 streamed=3145728 intact"}));
}

TEST(HTTP2Session, ABodyHoldsItsPartOfTheBudgetUntilItsHandlerEndsAndOneThatDoesNotFitIsAnsweredBusy) {
  // 50 bytes of budget, each body byte costing two.
  std::vector<std::uint64_t> usedWhileHandled;
  Service service;
  service.policy.budget = std::make_shared<MemoryBudget>(50);
  service.policy.bodyCost = 2;
  service.handler = [&](const Request& r) -> asio::awaitable<Response> {
    usedWhileHandled.push_back(service.policy.budget->used());
    co_return Response{http::status::ok, r.version()};
  };
  LoopbackServer server(servingHTTP2(service));
  const testsupport::TempDir dir;
  const std::string fits = bodyFile(dir, "fits", "hello");
  const std::string big = bodyFile(dir, "big", std::string(26, 'x'));

  EXPECT_EQ(nghttp({"--data=" + fits, server.url() + "/fits"}),
            std::vector<std::string>{"200 date content-length=0 body=0"});
  EXPECT_EQ(nghttp({"--data=" + big, server.url() + "/big"}),
            std::vector<std::string>{
                "503 content-type=text/plain; charset=utf-8 retry-after=1 date content-length=23 body=23"});
  server.stop();
  EXPECT_EQ(usedWhileHandled, std::vector<std::uint64_t>{10});
  EXPECT_EQ(service.policy.budget->used(), 0U);
}

}  // namespace
}  // namespace httpcore
