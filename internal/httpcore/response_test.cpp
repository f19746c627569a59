#include "httpcore/response.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace httpcore {
namespace {

TEST(FinishResponse, SetsLengthDateAndKeepAlive) {
  Request req{http::verb::get, "/health", 10};
  Response res{http::status::ok, 11};
  res.body() = "abc";
  finishResponse(res, req);
  EXPECT_EQ(res.version(), 10U);
  EXPECT_EQ(res[http::field::content_length], "3");
  EXPECT_FALSE(res.keep_alive());
  EXPECT_EQ(res[http::field::date].size(), std::string_view("Tue, 15 Dec 2026 04:42:42 GMT").size());

  Response noContent{http::status::no_content, 11};
  Request req11{http::verb::options, "/x", 11};
  finishResponse(noContent, req11);
  EXPECT_EQ(noContent.count(http::field::content_length), 0U);
  EXPECT_TRUE(noContent.keep_alive());
}

TEST(FinishResponse, LeavesOnlyTheBodyThatGoesOnTheWire) {
  struct Case {
    const char* name;
    http::verb method;
    http::status status;
    const char* length;  // nullptr: no Content-Length
    const char* body;
  };
  const Case cases[] = {
      {"GET 200", http::verb::get, http::status::ok, "5", "hello"},
      {"HEAD 200 keeps the length of the body it does not send", http::verb::head, http::status::ok, "5", ""},
      {"HEAD 405", http::verb::head, http::status::method_not_allowed, "5", ""},
      {"GET 204", http::verb::get, http::status::no_content, nullptr, ""},
      {"POST 204", http::verb::post, http::status::no_content, nullptr, ""},
      {"GET 304", http::verb::get, http::status::not_modified, nullptr, ""},
      {"HEAD 304", http::verb::head, http::status::not_modified, nullptr, ""},
  };
  for (const Case& c : cases) {
    Request req{c.method, "/", 11};
    Response res{c.status, 11};
    res.set(http::field::content_length, "99");
    res.body() = "hello";
    finishResponse(res, req);
    if (c.length == nullptr) {
      EXPECT_EQ(res.count(http::field::content_length), 0U) << c.name;
    } else {
      EXPECT_EQ(res[http::field::content_length], c.length) << c.name;
    }
    EXPECT_EQ(res.body(), c.body) << c.name;
    EXPECT_EQ(res.count(http::field::date), 1U) << c.name;
  }
}

TEST(FinishResponse, KeepsAliveOnlyWhenBothSidesAllowIt) {
  struct Case {
    unsigned version;
    const char* requestConnection;  // nullptr: none
    bool answerCloses;
    bool keepAlive;
  };
  const Case cases[] = {
      {11, nullptr, false, true}, {11, "close", false, false}, {11, nullptr, true, false},
      {10, nullptr, false, false}, {20, nullptr, false, true},
  };
  for (const Case& c : cases) {
    Request req{http::verb::get, "/", c.version};
    if (c.requestConnection != nullptr) {
      req.set(http::field::connection, c.requestConnection);
    }
    Response res{http::status::ok, 11};
    if (c.answerCloses) {
      res.keep_alive(false);
    }
    finishResponse(res, req);
    const auto label = ::testing::Message() << "HTTP/" << c.version << " "
                                            << (c.requestConnection ? c.requestConnection : "-") << " "
                                            << c.answerCloses;
    EXPECT_EQ(res.keep_alive(), c.keepAlive) << label;
    EXPECT_EQ(res.version(), c.version == 10 ? 10U : 11U) << label;
  }
}

TEST(PlainAnswer, IsAFinishedTextAnswerThatCloses) {
  for (const unsigned version : {10U, 11U}) {
    const Response res = plainAnswer(http::status::bad_request, version);
    EXPECT_EQ(res.version(), version);
    EXPECT_EQ(res.body(), "400 Bad Request");
    EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(res[http::field::content_length], "15");
    EXPECT_EQ(res.count(http::field::date), 1U);
    EXPECT_FALSE(res.keep_alive());
  }
  EXPECT_EQ(plainAnswer(http::status::bad_request, 11)[http::field::connection], "close");
}

TEST(TooLargeAnswer, IsThePolicysAnswerOrAPlain413) {
  const Request head{http::verb::post, "/upload", 11};
  EXPECT_EQ(tooLargeAnswer(Policy{}, head).body(), "413 Payload Too Large");
  const Policy policy{.tooLarge = [](const Request& r) {
    Response res{http::status::payload_too_large, r.version()};
    res.body() = std::string("too large: ") + std::string(r.target());
    return res;
  }};
  EXPECT_EQ(tooLargeAnswer(policy, head).body(), "too large: /upload");
}

}  // namespace
}  // namespace httpcore
