#include "httpcore/http1_session.hpp"

#include "httpcore/test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace httpcore {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
using testsupport::namingService;
using testsupport::Seen;
using testsupport::withoutDates;

void rethrow(const std::exception_ptr& failure) {
  if (failure) {
    std::rethrow_exception(failure);
  }
}

// A finished 200 answer of the naming handler, as it goes on the wire.
std::string ok(std::string_view body, std::string_view extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: D\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + std::string(extra) + "\r\n" + std::string(body);
}

// Serves one connection over an in-memory stream: the client sends all of `input` at once and
// ends its side. Returns everything the server wrote, Dates left out; the session must end.
std::string converse(const Service& service, std::string_view input) {
  asio::io_context io;
  beast::test::stream server(io);
  beast::test::stream client(io);
  server.connect(client);
  server.append(input);
  server.close_remote();
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        beast::flat_buffer buffer;
        co_await serveHTTP1(server, buffer, service);
        ended = true;
        server.close();
      },
      rethrow);
  io.run();
  EXPECT_TRUE(ended);
  return withoutDates(client.str());
}

TEST(HTTP1Session, PipelinedRequestsAreAnsweredInOrderUntilOneAsksToClose) {
  Seen seen;
  const std::string wire = converse(namingService(seen),
                                    "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
                                    "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
                                    "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n"
                                    "GET /d HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                                    "GET /never HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(wire, ok("GET /a") + ok("POST /b") + ok("POST /c") + ok("GET /d", "Connection: close\r\n"));
  EXPECT_EQ(seen, (Seen{"GET /a ", "POST /b hello", "POST /c hi", "GET /d "}));
}

TEST(HTTP1Session, AServerThatBeginsToStopClosesAfterTheAnswerAndTurnsLaterRequestsAway) {
  IdleMemoryRelease idle;
  RequestGate gate(idle);
  std::vector<std::size_t> inFlight;
  const Service service = testsupport::gatedService(gate, inFlight);
  // The stop comes while the second request's handler runs: its answer closes the connection.
  std::string wire = converse(service,
                              "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
                              "GET /stop HTTP/1.1\r\nHost: x\r\n\r\n"
                              "GET /never HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(wire, ok("/a") + ok("/stop", "Connection: close\r\n"));
  EXPECT_EQ(inFlight, (std::vector<std::size_t>{1, 1}));
  EXPECT_EQ(gate.inFlight(), 0U);
  // A request after the stop is answered 503 without its handler.
  wire = converse(service, "GET /late HTTP/1.1\r\nHost: x\r\n\r\nGET /never HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(wire, withoutDates(detail::plainAnswerBytes(http::status::service_unavailable, 11)));
  EXPECT_EQ(inFlight.size(), 2U);
  EXPECT_EQ(gate.inFlight(), 0U);
}

TEST(HTTP1Session, KeepAliveCarriesRequestsOneAfterAnother) {
  struct Case {
    const char* name;
    unsigned version;
    const char* connection;  // the requests' Connection header, nullptr for none
    bool staysOpen;
  };
  const Case cases[] = {
      {"HTTP/1.1", 11, nullptr, true},
      {"HTTP/1.1 asking to close", 11, "close", false},
      {"HTTP/1.0", 10, nullptr, false},
  };
  for (const Case& c : cases) {
    Seen seen;
    const Service service = namingService(seen);
    asio::io_context io;
    beast::test::stream server(io);
    beast::test::stream client(io);
    server.connect(client);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          beast::flat_buffer buffer;
          co_await serveHTTP1(server, buffer, service);
          server.close();
        },
        rethrow);
    // The client sends each request only after the answer to the one before.
    std::vector<std::string> answers;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          beast::flat_buffer buffer;
          for (const std::string target : {"/first", "/second"}) {
            http::request<http::empty_body> req{http::verb::get, target, c.version};
            if (c.connection != nullptr) {
              req.set(http::field::connection, c.connection);
            }
            auto [wec, wn] = co_await http::async_write(client, req, asio::as_tuple(asio::use_awaitable));
            (void)wn;
            http::response<http::string_body> res;
            auto [ec, n] = co_await http::async_read(client, buffer, res, asio::as_tuple(asio::use_awaitable));
            (void)n;
            if (wec || ec) {
              co_return;
            }
            answers.push_back(res.body());
          }
          client.close();
        },
        rethrow);
    io.run();
    if (c.staysOpen) {
      EXPECT_EQ(answers, (std::vector<std::string>{"GET /first", "GET /second"})) << c.name;
    } else {
      EXPECT_EQ(answers, (std::vector<std::string>{"GET /first"})) << c.name;
    }
  }
}

TEST(HTTP1Session, HeadAnd204And304AnswersCarryNoBody) {
  Seen seen;
  const std::string wire = converse(namingService(seen),
                                    "HEAD /h HTTP/1.1\r\nHost: x\r\n\r\n"
                                    "GET /status/204 HTTP/1.1\r\nHost: x\r\n\r\n"
                                    "GET /status/304 HTTP/1.1\r\nHost: x\r\n\r\n"
                                    "GET /last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // HEAD keeps the length of the body it would have had.
  EXPECT_EQ(wire, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: D\r\nContent-Length: 7\r\n\r\n"
                  "HTTP/1.1 204 No Content\r\nContent-Type: text/plain\r\nDate: D\r\n\r\n"
                  "HTTP/1.1 304 Not Modified\r\nContent-Type: text/plain\r\nDate: D\r\n\r\n" +
                      ok("GET /last", "Connection: close\r\n"));
}

TEST(HTTP1Session, AnOversizedBodyGetsThePolicysAnswerAndEndsTheConnection) {
  const std::string tooLarge =
      "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain\r\nDate: D\r\nContent-Length: 15\r\n"
      "Connection: close\r\n\r\ntoo large: /big";
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"declared length", "POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\n123456789"},
      {"chunks", "POST /big HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n12345\r\n5\r\n67890\r\n0\r\n\r\n"},
      // No "100 Continue" first: the client need not send a body that is refused.
      {"waiting for 100 Continue", "POST /big HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 900\r\n\r\n"},
  };
  for (const Case& c : cases) {
    Seen seen;
    std::vector<std::string> asked;
    const Service service = namingService(seen, Limits{.body = 8}, [&asked](const Request& head) {
      asked.emplace_back(head.target());
      Response res{http::status::payload_too_large, head.version()};
      res.set(http::field::content_type, "text/plain");
      res.body() = "too large: " + std::string(head.target());
      return res;
    });
    const std::string wire = converse(service, c.request + "GET /after HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(wire, tooLarge) << c.name;
    EXPECT_EQ(asked, std::vector<std::string>{"/big"}) << c.name;
    EXPECT_TRUE(seen.empty()) << c.name;
  }

  // A body of exactly the limit is served; without an answer of the policy, the core's own.
  Seen seen;
  EXPECT_EQ(converse(namingService(seen, Limits{.body = 8}),
                     "POST /fits HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\n12345678"
                     "POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\n123456789"),
            ok("POST /fits") +
                "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain; charset=utf-8\r\nDate: D\r\n"
                "Content-Length: 21\r\nConnection: close\r\n\r\n413 Payload Too Large");
}

TEST(HTTP1Session, MalformedRequestsGetAPlainAnswerAndEndTheConnection) {
  struct Case {
    const char* name;
    std::string request;
    std::string statusLine;  // empty: the connection ends without an answer
  };
  const Case cases[] = {
      {"target without a slash", "GET nope HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad escape in the target", "GET /a%zz HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request"},
      {"not HTTP", "\x01\x02\x03 hello\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"header block over the limit", "GET / HTTP/1.1\r\nX: " + std::string(300, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"cut short", "GET / HTTP/1.1\r\nHost:", ""},
  };
  for (const Case& c : cases) {
    Seen seen;
    const std::string wire = converse(namingService(seen, Limits{.header = 256}), c.request);
    EXPECT_EQ(wire.substr(0, wire.find("\r\n")), c.statusLine) << c.name;
    if (c.statusLine.starts_with("HTTP/1.1")) {
      EXPECT_NE(wire.find("Connection: close\r\n"), std::string::npos) << c.name;
    }
    EXPECT_TRUE(seen.empty()) << c.name;
  }
  // The asterisk form is passed on for OPTIONS only.
  Seen seen;
  EXPECT_EQ(converse(namingService(seen), "OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
            ok("OPTIONS *", "Connection: close\r\n"));
}

// ---- the memory budget ----

// A service whose handler notes the budget's use while it runs ("/throw" fails instead), over a
// budget of 50 bytes where each body byte costs two.
struct BudgetedService {
  std::vector<std::uint64_t> usedWhileHandled;
  Service service;

  BudgetedService() {
    service.policy.budget = std::make_shared<MemoryBudget>(50);
    service.policy.bodyCost = 2;
    service.handler = [this](const Request& r) -> asio::awaitable<Response> {
      usedWhileHandled.push_back(service.policy.budget->used());
      if (r.target() == "/throw") {
        throw std::runtime_error("handler failed");
      }
      co_return Response{http::status::ok, r.version()};
    };
  }
};

// Bodies past the size at which they grow on a worker: announced, chunked, and followed by a
// pipelined request.
TEST(HTTP1Session, LongBodiesGrowingOnAWorkerArriveIntact) {
  const std::string body = testsupport::patternedBytes(5 << 20);
  base::WorkerPool workers(1);
  Seen seen;
  const Service service = testsupport::bodyCheckingService(seen, body, workers);
  std::string chunked = "POST /chunked HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  constexpr std::size_t kChunk = 300000;
  for (std::size_t at = 0; at < body.size(); at += kChunk) {
    const std::string_view part = std::string_view(body).substr(at, kChunk);
    chunked += fmt::format("{:x}\r\n", part.size()) + std::string(part) + "\r\n";
  }
  chunked += "0\r\n\r\n";
  converse(service, "POST /announced HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body + chunked + "GET /after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(seen, (Seen{"POST /announced 5242880 intact within", "POST /chunked 5242880 intact", "GET /after 0 changed"}));
}

// A body given a stream reaches it whole, in order, and only it: the request holds none of it,
// and the requests pipelined after it, streamed or not, are read as before.
TEST(HTTP1Session, BodiesGivenAStreamGoToItAsTheyArrive) {
  const std::string body = testsupport::patternedBytes(3 << 20);
  Seen seen;
  const Service service = testsupport::streamingService(seen, body);
  std::string chunked =
      "POST /stream/chunked HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  constexpr std::size_t kChunk = 300000;
  for (std::size_t at = 0; at < body.size(); at += kChunk) {
    const std::string_view part = std::string_view(body).substr(at, kChunk);
    chunked += fmt::format("{:x}\r\n", part.size()) + std::string(part) + "\r\n";
  }
  chunked += "0\r\n\r\n";
  const std::string announced = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  converse(service, "POST /stream/announced HTTP/1.1\r\nHost: x\r\n" + announced + chunked +
                        "POST /held HTTP/1.1\r\nHost: x\r\n" + announced +
                        "GET /stream/none HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(seen, (Seen{"POST /stream/announced held=0 streamed=3145728 intact",
                        "POST /stream/chunked held=0 streamed=3145728 intact",
                        "POST /held held=3145728 streamed=none intact",
                        "GET /stream/none held=0 streamed=none changed"}));
}

TEST(HTTP1Session, ABodyHoldsItsPartOfTheBudgetUntilItsHandlerEnds) {
  BudgetedService budgeted;
  const std::string wire = converse(budgeted.service,
                                    "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
                                    "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                    "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n"
                                    "GET /c HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(budgeted.usedWhileHandled, (std::vector<std::uint64_t>{10, 14, 0}));
  EXPECT_EQ(budgeted.service.policy.budget->used(), 0U);
  EXPECT_EQ(wire.find("HTTP/1.1 503"), std::string::npos) << wire;
}

TEST(HTTP1Session, ABodyTheBudgetCannotTakeIsAnsweredBusyAndNotRead) {
  struct Case {
    const char* name;
    std::string input;
  };
  const Case cases[] = {
      // 26 bytes cost 52: answered from the head, before a byte of the body.
      {"an announced length", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 26\r\n\r\n"},
      {"an announced length with 100-continue",
       "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 26\r\nExpect: 100-continue\r\n\r\n"},
      {"a chunked body once it grows too large",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n14\r\n" + std::string(20, 'a') +
           "\r\n14\r\n" + std::string(20, 'b') + "\r\n0\r\n\r\n"},
  };
  for (const bool streamed : {false, true}) {
    for (const Case& c : cases) {
      const std::string name = std::string(c.name) + (streamed ? ", streamed" : "");
      BudgetedService budgeted;
      if (streamed) {
        budgeted.service.bodyStream = [](const Request&) { return std::make_shared<testsupport::RecordingStream>(); };
      }
      const std::string wire = converse(budgeted.service, c.input + "GET /after HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_TRUE(wire.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << name << ": " << wire;
      EXPECT_NE(wire.find("\r\nRetry-After: 1\r\n"), std::string::npos) << name << ": " << wire;
      EXPECT_NE(wire.find("\r\nConnection: close\r\n"), std::string::npos) << name << ": " << wire;
      EXPECT_EQ(wire.find("100 Continue"), std::string::npos) << name << ": " << wire;
      EXPECT_EQ(wire.find("HTTP/1.1 200"), std::string::npos) << name << ": the connection went on";
      EXPECT_TRUE(budgeted.usedWhileHandled.empty()) << name;
      EXPECT_EQ(budgeted.service.policy.budget->used(), 0U) << name;
    }
  }
}

TEST(HTTP1Session, TheBudgetIsGivenBackWhenABodyIsCutShortOrItsHandlerFails) {
  {
    BudgetedService budgeted;
    EXPECT_EQ(converse(budgeted.service, "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\nonly part"), "");
    EXPECT_EQ(budgeted.service.policy.budget->used(), 0U) << "the peer closed mid-body";
  }
  BudgetedService budgeted;
  EXPECT_ANY_THROW(converse(budgeted.service, "POST /throw HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"));
  EXPECT_EQ(budgeted.usedWhileHandled, (std::vector<std::uint64_t>{10}));
  EXPECT_EQ(budgeted.service.policy.budget->used(), 0U) << "the handler failed";
}

}  // namespace
}  // namespace httpcore
