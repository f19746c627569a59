#include "printagent/print_request.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>

namespace printagent {

bool operator==(const printRequest& a, const printRequest& b) {
  return a.ConnType == b.ConnType && a.Address == b.Address && a.Port == b.Port &&
         a.PrinterName == b.PrinterName && a.DataBase64 == b.DataBase64 && a.PaperWidth == b.PaperWidth &&
         a.ShopName == b.ShopName && a.CheckStatus == b.CheckStatus;
}

std::ostream& operator<<(std::ostream& os, const printRequest& r) {
  return os << "{conn_type=" << testing::PrintToString(r.ConnType) << " address=" << testing::PrintToString(r.Address)
            << " port=" << r.Port << " printer_name=" << testing::PrintToString(r.PrinterName)
            << " data_base64=" << testing::PrintToString(r.DataBase64) << " paper_width=" << r.PaperWidth
            << " shop_name=" << testing::PrintToString(r.ShopName) << " check_status=" << r.CheckStatus << "}";
}

namespace {

using namespace std::string_literals;

printRequest with(void (*fill)(printRequest&)) {
  printRequest r;
  fill(r);
  return r;
}

// An object holding an unknown member nested `levels` arrays deep, then an address.
std::string nestedBody(int levels) {
  return R"({"deep":)" + std::string(static_cast<std::size_t>(levels), '[') +
         std::string(static_cast<std::size_t>(levels), ']') + R"(,"address":"a"})";
}

const std::string kReplacement = "\xef\xbf\xbd";

struct Case {
  const char* name;
  std::string body;
  std::optional<printRequest> want;  // no value: the body is refused
};

const std::optional<printRequest> kRefused;
const printRequest kEmpty;

TEST(DecodePrintRequest, FollowsTheRequestRules) {
  const Case cases[] = {
      // Whole records and empty ones.
      {"every field",
       R"({"conn_type":"usb","address":"192.168.1.50","port":9101,"printer_name":"Counter_USB",)"
       R"("data_base64":"G0A=","paper_width":58,"shop_name":"Corner"})",
       printRequest{"usb", "192.168.1.50", 9101, "Counter_USB", "G0A=", 58, "Corner"}},
      {"empty object", "{}", kEmpty},
      {"top-level null", "null", kEmpty},
      {"white space around the value", " \t\r\n{\"address\":\"a\"} \n", with([](auto& r) { r.Address = "a"; })},
      {"null members leave the fields alone", R"({"address":null,"port":null,"shop_name":null})", kEmpty},

      // Not a request object.
      {"empty body", "", kRefused},
      {"white space only", " \n ", kRefused},
      {"top-level array", "[]", kRefused},
      {"top-level string", R"("usb")", kRefused},
      {"top-level number", "1", kRefused},
      {"top-level boolean", "true", kRefused},
      {"unterminated object", R"({"address":"a")", kRefused},
      {"missing value", R"({"port":})", kRefused},
      {"single quotes", "{'port':1}", kRefused},
      {"trailing comma", R"({"port":1,})", kRefused},
      {"comment", R"({/* c */"port":1})", kRefused},
      {"malformed inside an unknown member", R"({"x":[1,,2],"address":"a"})", kRefused},

      // Key matching.
      {"key written Conn_Type", R"({"Conn_Type":"usb"})", with([](auto& r) { r.ConnType = "usb"; })},
      {"key written CONN_TYPE", R"({"CONN_TYPE":"usb"})", with([](auto& r) { r.ConnType = "usb"; })},
      {"escape inside a key", R"({"conn\u005Ftype":"usb"})", with([](auto& r) { r.ConnType = "usb"; })},
      {"long s folds to s", "{\"addre\xc5\xbfs\":\"a\"}", with([](auto& r) { r.Address = "a"; })},
      {"other letters do not fold", "{\"addre\xc3\x9f\":\"a\",\"\xc4\xb0port\":1}", kEmpty},
      {"near misses are unknown keys", R"({"conn-type":"usb","connType":"usb","port ":1,"Port2":2})", kEmpty},

      // Duplicates: the later one counts, whatever its case.
      {"duplicate key", R"({"port":1,"port":2})", with([](auto& r) { r.Port = 2; })},
      {"exact then folded", R"({"conn_type":"a","CONN_TYPE":"b"})", with([](auto& r) { r.ConnType = "b"; })},
      {"folded then exact", R"({"CONN_TYPE":"b","conn_type":"a"})", with([](auto& r) { r.ConnType = "a"; })},
      {"interleaved spellings", R"({"conn_type":"a","Conn_Type":"b","conn_type":"c"})",
       with([](auto& r) { r.ConnType = "c"; })},
      {"a later null keeps the earlier value", R"({"address":"x","address":null})",
       with([](auto& r) { r.Address = "x"; })},
      {"a wrong type is refused even when overwritten", R"({"port":"9100","port":9100})", kRefused},

      // Integer members.
      {"negative zero integer", R"({"port":-0})", kEmpty},
      {"negative port", R"({"port":-5})", with([](auto& r) { r.Port = -5; })},
      {"largest integer", R"({"port":9223372036854775807})",
       with([](auto& r) { r.Port = std::numeric_limits<std::int64_t>::max(); })},
      {"smallest integer", R"({"paper_width":-9223372036854775808})",
       with([](auto& r) { r.PaperWidth = std::numeric_limits<std::int64_t>::min(); })},
      {"one past the largest", R"({"port":9223372036854775808})", kRefused},
      {"one past the smallest", R"({"port":-9223372036854775809})", kRefused},
      {"past 64 unsigned bits", R"({"port":18446744073709551616})", kRefused},
      {"fraction", R"({"port":1.0})", kRefused},
      {"exponent", R"({"port":1e2})", kRefused},
      {"capital exponent", R"({"paper_width":58E0})", kRefused},
      {"negative zero with fraction", R"({"port":-0.0})", kRefused},
      {"port as string", R"({"port":"9100"})", kRefused},
      {"port as boolean", R"({"port":true})", kRefused},
      {"port as object", R"({"port":{}})", kRefused},
      {"port as array", R"({"port":[9100]})", kRefused},
      {"paper width as string", R"({"paper_width":"58"})", kRefused},

      // The one boolean member.
      {"check_status true", R"({"check_status":true})", with([](auto& r) { r.CheckStatus = true; })},
      {"check_status false", R"({"check_status":false})", kEmpty},
      {"check_status in capitals", R"({"Check_Status":true})", with([](auto& r) { r.CheckStatus = true; })},
      {"check_status null", R"({"check_status":null})", kEmpty},
      {"check_status as string", R"({"check_status":"true"})", kRefused},
      {"check_status as number", R"({"check_status":1})", kRefused},

      // Text members.
      {"address as number", R"({"address":5})", kRefused},
      {"conn_type as fraction", R"({"conn_type":1.5})", kRefused},
      {"printer name as boolean", R"({"printer_name":false})", kRefused},
      {"shop name as object", R"({"shop_name":{"name":"x"}})", kRefused},
      {"data as array", R"({"data_base64":["G0A="]})", kRefused},
      {"escaped NUL", R"({"address":"a\u0000b"})", with([](auto& r) { r.Address = "a\0b"s; })},
      {"escapes", R"({"shop_name":"\"q\" \\ \/ \t\u00e9"})",
       with([](auto& r) { r.ShopName = "\"q\" \\ / \t\xc3\xa9"; })},

      // Invalid UTF-8 and lone surrogates become U+FFFD.
      {"invalid byte in a value", "{\"shop_name\":\"Caf\xe9!\"}",
       with([](auto& r) { r.ShopName = "Caf" + kReplacement + "!"; })},
      {"truncated sequence, one mark per byte", "{\"shop_name\":\"\xe5\xb8\"}",
       with([](auto& r) { r.ShopName = kReplacement + kReplacement; })},
      {"encoded surrogate", "{\"shop_name\":\"\xed\xa0\x80\"}",
       with([](auto& r) { r.ShopName = kReplacement + kReplacement + kReplacement; })},
      {"invalid byte in a key", "{\"addr\xff\":\"a\"}", kEmpty},
      {"lone high surrogate", R"({"shop_name":"\ud800"})", with([](auto& r) { r.ShopName = kReplacement; })},
      {"lone low surrogate", R"({"shop_name":"\uDC00x"})",
       with([](auto& r) { r.ShopName = kReplacement + "x"; })},
      {"high surrogate before a letter", R"({"shop_name":"\ud800\u0041"})",
       with([](auto& r) { r.ShopName = kReplacement + "A"; })},
      {"surrogate pair", R"({"shop_name":"\ud83d\ude00"})", with([](auto& r) { r.ShopName = "\xf0\x9f\x98\x80"; })},
      {"lone high surrogate before a pair", R"({"shop_name":"\ud800\ud83d\ude00"})",
       with([](auto& r) { r.ShopName = kReplacement + "\xf0\x9f\x98\x80"; })},
      {"surrogate escape in a key", R"({"address\ud800":"a","shop_name":"\\ud800"})",
       with([](auto& r) { r.ShopName = "\\ud800"; })},

      // Only the first value is read.
      {"text after the value", R"({"address":"a"} and more)", with([](auto& r) { r.Address = "a"; })},
      {"garbage right after", "{}garbage", kEmpty},
      {"a second object", R"({"address":"a"}{"address":"b"})", with([](auto& r) { r.Address = "a"; })},
      {"null then garbage", "null!", kEmpty},

      // Unknown members are skipped whatever they hold.
      {"nested unknown keys", R"({"extra":{"port":"x","address":"inner"},"list":[1,"a",{"port":true}],"address":"outer"})",
       with([](auto& r) { r.Address = "outer"; })},
      {"unknown scalars", R"({"a":1.5,"b":true,"c":null,"d":"s","e":1e400,"port":7})",
       with([](auto& r) { r.Port = 7; })},
      {"deep nesting inside an unknown key", nestedBody(9999), with([](auto& r) { r.Address = "a"; })},
      {"nesting past the limit", nestedBody(10000), kRefused},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decodePrintRequest(c.body), c.want) << c.name;
  }
}

}  // namespace
}  // namespace printagent
