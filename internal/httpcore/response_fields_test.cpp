#include "httpcore/message.hpp"

#include <boost/beast/http/fields.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace httpcore {
namespace {

using BeastResponse = http::response<http::string_body>;

// One change to an answer's fields, made the same way to ours and to Beast's.
struct Step {
  enum Kind {
    kSet,
    kSetText,
    kInsert,
    kInsertText,
    kErase,
    kEraseText,
    kKeepAlive,
    kChunked,
    kLength,
    kNoLength,
    kSetEach
  };
  Kind kind;
  http::field field = http::field::unknown;
  std::string name;  // for the text forms
  std::string value;
  bool flag = false;
  std::uint64_t length = 0;
  std::vector<std::pair<std::string, std::string>> each;  // for setEach: names and values
};

template <class Message>
void apply(Message& m, const Step& s) {
  switch (s.kind) {
    case Step::kSet: m.set(s.field, s.value); break;
    case Step::kSetText: m.set(s.name, s.value); break;
    case Step::kInsert: m.insert(s.field, s.value); break;
    case Step::kInsertText: m.insert(s.name, s.value); break;
    case Step::kErase: m.erase(s.field); break;
    case Step::kEraseText: m.erase(s.name); break;
    case Step::kKeepAlive: m.keep_alive(s.flag); break;
    case Step::kChunked: m.chunked(s.flag); break;
    case Step::kLength: m.content_length(s.length); break;
    case Step::kNoLength: m.content_length(boost::none); break;
    case Step::kSetEach:
      // Ours takes them ready made in one object; Beast's are set one by one.
      if constexpr (requires { m.setEach(ResponseFields()); }) {
        ResponseFields ready;
        for (const auto& [name, value] : s.each) {
          ready.set(name, value);
        }
        m.setEach(ready);
      } else {
        for (const auto& [name, value] : s.each) {
          m.set(name, value);
        }
      }
      break;
  }
}

// What a caller can see of the fields: each field in order, and what the message makes of them.
template <class Message>
std::vector<std::string> observed(const Message& m) {
  std::vector<std::string> out;
  for (const auto& f : m) {
    out.push_back(std::to_string(static_cast<int>(f.name())) + " " + std::string(f.name_string()) + ": " +
                  std::string(f.value()));
  }
  out.push_back("keep_alive=" + std::to_string(static_cast<int>(m.keep_alive())));
  out.push_back("chunked=" + std::to_string(static_cast<int>(m.chunked())));
  out.push_back("has_content_length=" + std::to_string(static_cast<int>(m.has_content_length())));
  for (const char* name : {"content-type", "CONTENT-LENGTH", "Connection", "X-Custom", "x-other"}) {
    out.push_back(std::string(name) + "=" + std::to_string(m.count(name)) + "," + std::string(m[name]));
  }
  return out;
}

Step set(http::field f, std::string v) { return {Step::kSet, f, {}, std::move(v)}; }
Step setText(std::string n, std::string v) { return {Step::kSetText, {}, std::move(n), std::move(v)}; }
Step insert(http::field f, std::string v) { return {Step::kInsert, f, {}, std::move(v)}; }
Step insertText(std::string n, std::string v) { return {Step::kInsertText, {}, std::move(n), std::move(v)}; }
Step erase(http::field f) { return {Step::kErase, f}; }
Step eraseText(std::string n) { return {Step::kEraseText, {}, std::move(n)}; }
Step keepAlive(bool on) { return {Step::kKeepAlive, {}, {}, {}, on}; }
Step chunked(bool on) { return {Step::kChunked, {}, {}, {}, on}; }
Step length(std::uint64_t n) { return {Step::kLength, {}, {}, {}, false, n}; }
Step noLength() { return {Step::kNoLength}; }
Step setEach(std::vector<std::pair<std::string, std::string>> each) {
  return {Step::kSetEach, {}, {}, {}, false, 0, std::move(each)};
}

TEST(ResponseFields, BehaveAsBeastsFieldsForTheSameChanges) {
  struct Case {
    const char* name;
    unsigned version;
    std::vector<Step> steps;
  };
  const std::string longValue(300, 'v');
  std::vector<Step> growing;
  for (int i = 0; i < 40; ++i) {
    // Replaced values leave their old text behind; the block grows and compacts many times.
    growing.push_back(setText("X-Custom", longValue + std::to_string(i)));
    growing.push_back(insert(http::field::vary, std::to_string(i)));
    growing.push_back(set(http::field::content_type, "type/" + std::to_string(i)));
  }
  const std::vector<Case> cases = {
      {"set replaces and moves the field to the end",
       11,
       {set(http::field::content_type, "a"), set(http::field::date, "d"), set(http::field::content_type, "b")}},
      {"names by text match without regard to case and keep their spelling",
       11,
       {setText("x-custom", "1"), setText("X-CUSTOM", "2"), setText("Content-type", "text/plain"),
        set(http::field::content_type, "application/json"), insertText("x-Other", "o")}},
      {"insert keeps earlier fields of the name; [] gives the first",
       11,
       {insert(http::field::vary, "Origin"), insertText("vary", "Accept"), insertText("X-Custom", "a"),
        insertText("x-custom", "b")}},
      {"erase removes every field of the name",
       11,
       {insertText("X-Custom", "a"), set(http::field::date, "d"), insertText("x-custom", "b"), eraseText("X-CUSTOM"),
        insert(http::field::vary, "1"), insert(http::field::vary, "2"), erase(http::field::vary)}},
      {"values lose surrounding blanks", 11, {setText("X-Custom", " \t spaced out \t"), set(http::field::vary, "   ")}},
      {"keep-alive off at 1.1 adds close", 11, {keepAlive(false)}},
      {"keep-alive off at 1.1 keeps other tokens",
       11,
       {set(http::field::connection, "Upgrade, keep-alive"), keepAlive(false)}},
      {"keep-alive on at 1.1 drops close and keep-alive",
       11,
       {set(http::field::connection, "close, Upgrade, keep-alive"), keepAlive(true)}},
      {"keep-alive on at 1.1 with close only drops the field", 11, {keepAlive(false), keepAlive(true)}},
      {"keep-alive on at 1.0 adds keep-alive", 10, {keepAlive(true)}},
      {"keep-alive on at 1.0 after close", 10, {set(http::field::connection, "close, Upgrade"), keepAlive(true)}},
      {"keep-alive off at 1.0", 10, {set(http::field::connection, "Keep-Alive, Upgrade"), keepAlive(false)}},
      {"chunked on and off", 11, {chunked(true), chunked(false)}},
      {"chunked after another coding", 11, {set(http::field::transfer_encoding, "gzip"), chunked(true)}},
      {"chunked off keeps the other codings",
       11,
       {set(http::field::transfer_encoding, "gzip, deflate, chunked"), chunked(false)}},
      {"chunked not last", 11, {set(http::field::transfer_encoding, "chunked, gzip")}},
      {"content length set, replaced and removed", 11, {length(0), length(18446744073709551615ULL), noLength()}},
      {"content length", 11, {length(125), set(http::field::date, "d"), length(7)}},
      {"text that outgrows its block", 11, growing},
      // Each answer before this one left its blocks to the next: none of their text shows.
      {"setEach on no fields", 11, {setEach({{"Access-Control-Allow-Origin", "*"}, {"Vary", "Origin"}})}},
      {"setEach after other fields, then more",
       11,
       {set(http::field::content_type, "a"), setEach({{"X-Custom", "1"}, {"x-other", " 2 "}}), set(http::field::date, "d"),
        length(3)}},
      {"setEach replaces fields of its names and moves them to the end",
       11,
       {insertText("X-Custom", "a"), insertText("x-custom", "b"), set(http::field::vary, "v"),
        setEach({{"x-CUSTOM", "c"}, {"Content-Type", "t"}}), insert(http::field::vary, "w")}},
      {"setEach twice with the same names", 11, {setEach({{"Vary", "1"}, {"Date", "d"}}), setEach({{"vary", "2"}})}},
      {"setEach of nothing", 11, {set(http::field::vary, "v"), setEach({})}},
      {"setEach past the first block", 11, {setText("X-Other", longValue), setEach({{"X-Custom", longValue + "b"}})}},
  };
  for (const Case& c : cases) {
    Response ours{http::status::ok, c.version};
    BeastResponse beast{http::status::ok, c.version};
    for (const Step& s : c.steps) {
      apply(ours, s);
      apply(beast, s);
    }
    EXPECT_EQ(observed(ours), observed(beast)) << c.name;
  }
}

TEST(ResponseFields, CopiesAndMovesKeepTheirText) {
  Response original{http::status::ok, 11};
  original.set(http::field::content_type, "application/json");
  original.set("X-Custom", std::string(600, 'x'));
  original.reason("Fine");

  Response copy = original;
  original.set(http::field::content_type, "text/plain");
  original.set("X-Custom", "changed");
  EXPECT_EQ(copy[http::field::content_type], "application/json");
  EXPECT_EQ(copy["x-custom"], std::string(600, 'x'));
  EXPECT_EQ(copy.reason(), "Fine");

  Response moved = std::move(copy);
  EXPECT_EQ(moved[http::field::content_type], "application/json");
  EXPECT_EQ(moved["X-Custom"], std::string(600, 'x'));

  // A small answer moved, as the sessions move every answer, then changed further.
  Response small{http::status::ok, 11};
  small.set(http::field::vary, "Origin");
  Response taken = std::move(small);
  taken.set(http::field::date, "d");
  EXPECT_EQ(taken[http::field::vary], "Origin");
  EXPECT_EQ(taken[http::field::date], "d");

  copy = moved;
  const Response& same = copy;
  copy = same;  // assigning an answer to itself keeps its fields
  EXPECT_EQ(copy["X-Custom"], std::string(600, 'x'));
}

TEST(ResponseFields, AValueTakenFromTheAnswerItselfSurvivesTheTextGrowing) {
  Response res{http::status::ok, 11};
  const std::string value(400, 'o');
  res.set("X-Other", value);
  // The copy does not fit the first block of text: it is made from the block being replaced.
  res.set("X-Custom", res["X-Other"]);
  res.set(http::field::vary, res["x-custom"]);
  EXPECT_EQ(res["X-Custom"], value);
  EXPECT_EQ(res[http::field::vary], value);
}

TEST(ResponseFields, AtThrowsForAMissingField) {
  Response res{http::status::ok, 11};
  res.set(http::field::vary, "Origin");
  EXPECT_EQ(res.at(http::field::vary), "Origin");
  EXPECT_EQ(res.at("VARY"), "Origin");
  EXPECT_THROW((void)res.at(http::field::date), std::out_of_range);
  EXPECT_THROW((void)res.at("X-Missing"), std::out_of_range);
}

}  // namespace
}  // namespace httpcore
