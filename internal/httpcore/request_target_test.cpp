#include "httpcore/request_target.hpp"

#include <gtest/gtest.h>

namespace httpcore {
namespace {

TEST(CleanPath, RemovesDotsAndRepeatedSlashes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/health", "/health"},
      {"/health/", "/health/"},
      {"//health", "/health"},
      {"/print//test", "/print/test"},
      {"/print/./test", "/print/test"},
      {"/./health", "/health"},
      {"/x/../health", "/health"},
      {"/../health", "/health"},
      {"/print/test/..", "/print"},
      {"/print/test/../", "/print/"},
      {"/a/b/../../..", "/"},
      {"/..", "/"},
      {"/.../x", "/.../x"},
      {"/.hidden", "/.hidden"},
      {"///", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
    // The quick test agrees with the full cleaning on every case.
    EXPECT_EQ(isCleanPath(c.in), cleanPath(c.in) == c.in) << c.in;
  }
}

TEST(RequestTarget, SplitsAndDecodes) {
  struct Case {
    std::string in;
    std::optional<std::string> path;
    std::string query;
  };
  const Case cases[] = {
      {"/health", "/health", ""},
      {"/health?x=1", "/health", "x=1"},
      {"/health?", "/health", ""},
      {"/%68ealth", "/health", ""},
      {"/a%2Fb?q=%20", "/a/b", "q=%20"},
      {"/print%20test", "/print test", ""},
      {"/%41%42", "/AB", ""},
      {"/x%41", "/xA", ""},
      {"/%25%32%30", "/%20", ""},
      {"/ok%41%2", std::nullopt, ""},
      {"http://127.0.0.1:9110/health?x=1", "/health", "x=1"},
      {"http://127.0.0.1:9110", "/", ""},
      {"/bad%zz", std::nullopt, ""},
      {"/bad%2", std::nullopt, ""},
      {"/bad%", std::nullopt, ""},
      {"health", std::nullopt, ""},
      {"*", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"/a#b?c=1#frag", "/a#b", "c=1"},
      {"/%2", std::nullopt, ""},
      {"/%25", "/%", ""},
      {"/ok?bad=%zz", "/ok", "bad=%zz"},
      {"https://host", "/", ""},
      {"https://host?x", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto got = parseRequestTarget(c.in);
    ASSERT_EQ(got.has_value(), c.path.has_value()) << c.in;
    // The check without decoding takes the same targets.
    EXPECT_EQ(isValidRequestTarget(c.in), c.path.has_value()) << c.in;
    if (got) {
      EXPECT_EQ(got->path, *c.path) << c.in;
      EXPECT_EQ(got->rawQuery, c.query) << c.in;
    }
  }
}

TEST(RedirectLocation, EscapesThePathAndKeepsTheQuery) {
  EXPECT_EQ(redirectLocation("/health", "x=1&y=%20"), "/health?x=1&y=%20");
  EXPECT_EQ(redirectLocation("/print/test", ""), "/print/test");
  EXPECT_EQ(redirectLocation("/a b/\"<x>?#", ""), "/a%20b/%22%3Cx%3E%3F%23");
  EXPECT_EQ(redirectLocation("/caf\xc3\xa9", ""), "/caf%C3%A9");
}

TEST(QueryValue, FindsTheFirstParameterOfThatNameDecoded) {
  struct Case {
    std::string_view query;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"id=Kitchen_USB-12", "Kitchen_USB-12"},
      {"x=1&id=Bar%20Printer-3&id=second", "Bar Printer-3"},
      {"id=a+b", "a b"},
      {"%69d=encoded-key", "encoded-key"},
      {"id=", ""},
      {"id", ""},
      {"ids=1&xid=2", std::nullopt},
      {"", std::nullopt},
      {"id=%zz", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(queryValue(c.query, "id"), c.want) << c.query;
  }
}

}  // namespace
}  // namespace httpcore
