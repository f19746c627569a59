#include "base/json_writer.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace base {
namespace {

namespace json = boost::json;
using namespace std::string_literals;

TEST(JSONWriter, SortsKeysAtEveryLevelWithoutWhiteSpace) {
  json::object inner{{"zeta", 1}, {"alpha", true}, {"Beta", false}};
  json::object outer{{"message", "OK"}, {"data", inner}, {"code", 1}, {"list", json::array{"b", "a"}}};
  EXPECT_EQ(WriteJSON(outer),
            R"({"code":1,"data":{"Beta":false,"alpha":true,"zeta":1},"list":["b","a"],"message":"OK"})"
            "\n");
}

TEST(JSONWriter, KeysCompareAsBytes) {
  // "é" (C3 A9) sorts after every ASCII key, "_" (5F) after the capitals.
  json::object o{{"\xc3\xa9", 1}, {"z", 2}, {"_", 3}, {"Z", 4}};
  EXPECT_EQ(WriteJSON(o), "{\"Z\":4,\"_\":3,\"z\":2,\"\xc3\xa9\":1}\n");
}

TEST(JSONWriter, EscapesStrings) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"quote\" backslash\\", R"("quote\" backslash\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\x01\x1f\x7f"s, "\"\\u0001\\u001f\x7f\""},
      {"\0"s, R"("\u0000")"},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", R"("line\u2028para\u2029")"},
      {"caf\xc3\xa9 \xe4\xb8\xad", "\"caf\xc3\xa9 \xe4\xb8\xad\""},
      {"bad\xff\xfe end", R"("bad\ufffd\ufffd end")"},
      {"truncated \xe4\xb8", R"("truncated \ufffd\ufffd")"},
      {"overlong \xc0\xaf", R"("overlong \ufffd\ufffd")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
      {"literal \xef\xbf\xbd", "\"literal \xef\xbf\xbd\""},
      {"emoji \xf0\x9f\x96\xa8", "\"emoji \xf0\x9f\x96\xa8\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JSONWriter, WritesScalarsAndEnvelopes) {
  EXPECT_EQ(WriteJSON(json::value(nullptr)), "null\n");
  EXPECT_EQ(WriteJSON(json::value(-9223372036854775807LL - 1)), "-9223372036854775808\n");
  EXPECT_EQ(WriteJSON(json::value(18446744073709551615ULL)), "18446744073709551615\n");
  EXPECT_EQ(WriteJSON(json::object{{"code", 0}, {"message", "method not allowed"}}),
            "{\"code\":0,\"message\":\"method not allowed\"}\n");
  EXPECT_EQ(WriteJSON(json::object{{"printers", json::array{}}}), "{\"printers\":[]}\n");
}

}  // namespace
}  // namespace base
