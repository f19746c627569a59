#include "printagent/print_request.hpp"

#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string_view>
#include <utility>
#include <vector>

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

bool operator==(const StreamedPrintRequest& a, const StreamedPrintRequest& b) {
  return a.record == b.record && a.data == b.data;
}

std::ostream& operator<<(std::ostream& os, const StreamedPrintRequest& r) {
  return os << r.record << " data=" << testing::PrintToString(r.data);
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

// Reads body with a PrintRequestStream in the parts that end at each cut.
std::optional<StreamedPrintRequest> streamInParts(std::string_view body, const std::vector<std::size_t>& cuts) {
  PrintRequestStream stream;
  std::size_t from = 0;
  for (const std::size_t cut : cuts) {
    stream.write(body.substr(from, cut - from));
    from = cut;
  }
  return stream.finish();
}

// What the whole body gives: its record without the base64 text, and the text decoded.
std::optional<StreamedPrintRequest> decodeWhole(std::string_view body) {
  std::optional<printRequest> record = decodePrintRequest(body);
  if (!record) {
    return std::nullopt;
  }
  std::optional<std::string> data = base::DecodeBase64(record->DataBase64);
  record->DataBase64.clear();
  return StreamedPrintRequest{*record, data};
}

StreamedPrintRequest streamed(void (*fill)(printRequest&), std::optional<std::string> data) {
  return {with(fill), std::move(data)};
}

struct StreamCase {
  const char* name;
  std::string body;
  std::optional<StreamedPrintRequest> want;  // no value: the body is refused
};

TEST(PrintRequestStream, ReadsABodyInAnyPartsAsTheWholeBodyReads) {
  const std::optional<std::string> kNotBase64;
  const StreamCase cases[] = {
      {"print",
       R"({"conn_type":"lan","address":"1.2.3.4","port":9100,"check_status":true,"data_base64":"G0BAAQIDBAUG"})",
       streamed(
           [](auto& r) {
             r.ConnType = "lan";
             r.Address = "1.2.3.4";
             r.Port = 9100;
             r.CheckStatus = true;
           },
           "\x1b\x40\x40\x01\x02\x03\x04\x05\x06"s)},
      {"test print without data", R"({"conn_type":"usb","printer_name":"Counter","paper_width":58,"shop_name":"Caf\u00e9"})",
       streamed(
           [](auto& r) {
             r.ConnType = "usb";
             r.PrinterName = "Counter";
             r.PaperWidth = 58;
             r.ShopName = "Caf\xc3\xa9";
           },
           ""s)},
      {"top-level null", " null ", streamed([](auto&) {}, ""s)},
      {"empty data", R"({"data_base64":""})", streamed([](auto&) {}, ""s)},
      {"duplicate keys, later ones win", R"({"data_base64":"QUJD","address":"a","DATA_BASE64":"REVG","Address":"b"})",
       streamed([](auto& r) { r.Address = "b"; }, "DEF"s)},
      {"a later null keeps the data", R"({"data_base64":"QUJD","Data_Base64":null,"port":null})",
       streamed([](auto&) {}, "ABC"s)},
      {"later invalid data replaces valid data", R"({"data_base64":"QUJD","data_base64":"QU"})",
       streamed([](auto&) {}, kNotBase64)},
      {"later empty data replaces data", R"({"data_base64":"QUJD","data_base64":""})", streamed([](auto&) {}, ""s)},
      {"later valid data replaces invalid data", R"({"data_base64":"Q!JD","data_base\u0036\u0034":"QUJD"})",
       streamed([](auto&) {}, "ABC"s)},
      {"data with line breaks and escaped slashes", R"({"data_base64":"QUJD\r\nREVG\/w=\n=\r\n"})",
       streamed([](auto&) {}, "ABCDEF\xff"s)},
      {"data in escapes", R"({"data_base64":"\u0051\u0055JD"})", streamed([](auto&) {}, "ABC"s)},
      {"surrogate escapes, paired and lone",
       R"({"shop_name":"\ud83d\ude00 \ud800 \uDC00x\ud800\ud83d\ude00","address":"\ud800\u0041\\ud800"})",
       streamed(
           [](auto& r) {
             r.ShopName = "\xf0\x9f\x98\x80 " + kReplacement + " " + kReplacement + "x" + kReplacement + "\xf0\x9f\x98\x80";
             r.Address = kReplacement + "A\\ud800";
           },
           ""s)},
      {"a lone surrogate in the data", R"({"data_base64":"QUJD\udfff"})", streamed([](auto&) {}, kNotBase64)},
      {"a surrogate pair in the data", R"({"data_base64":"QUJD\ud83d\ude00"})", streamed([](auto&) {}, kNotBase64)},
      {"invalid UTF-8", "{\"shop_name\":\"Caf\xe9\",\"data_base64\":\"QUJD\xe9\"}",
       streamed([](auto& r) { r.ShopName = "Caf" + kReplacement; }, kNotBase64)},
      {"valid non-ASCII in the data", "{\"data_base64\":\"QUJD\xc3\xa9\"}", streamed([](auto&) {}, kNotBase64)},
      {"invalid base64", R"({"data_base64":"QUJ=D","address":"a"})",
       streamed([](auto& r) { r.Address = "a"; }, kNotBase64)},
      {"bytes after the object", R"({"address":"a"} {"address":"b"} "\ud800 [[[)",
       streamed([](auto& r) { r.Address = "a"; }, ""s)},
      {"a long key that is not a field", R"({"data_base64_and_some_more_letters_to_pass_any_field":"!"})",
       streamed([](auto&) {}, ""s)},
      {"wrong field type", R"({"data_base64":"QUJD","port":"9100"})", std::nullopt},
      {"data as a number", R"({"data_base64":12})", std::nullopt},
      {"invalid JSON", R"({"data_base64":"QUJD",})", std::nullopt},
      {"comment", R"({/* c */"data_base64":"QUJD"})", std::nullopt},
      {"truncated in the data", R"({"address":"a","data_base64":"QUJD)", std::nullopt},
      {"truncated in an escape", R"({"address":"a","shop_name":"\ud8)", std::nullopt},
      {"truncated after the data", R"({"data_base64":"QUJD")", std::nullopt},
      {"white space only", " \r\n\t ", std::nullopt},
      {"empty body", "", std::nullopt},
      {"top-level array", "[]", std::nullopt},
  };
  for (const StreamCase& c : cases) {
    ASSERT_EQ(decodeWhole(c.body), c.want) << c.name << ": read whole";
    std::vector<std::size_t> everyByte;
    for (std::size_t cut = 1; cut <= c.body.size(); ++cut) {
      everyByte.push_back(cut);
    }
    EXPECT_EQ(streamInParts(c.body, everyByte), c.want) << c.name << ": one byte at a time";
    // Two cuts, so that a part can fall wholly inside an escape or between its halves.
    for (std::size_t first = 0; first <= c.body.size(); ++first) {
      for (std::size_t second = first; second <= c.body.size(); ++second) {
        EXPECT_EQ(streamInParts(c.body, {first, second, c.body.size()}), c.want)
            << c.name << ": cut at " << first << " and " << second;
      }
    }
  }
}

TEST(PrintRequestStream, KeepsTheNestingLimitInParts) {
  const StreamCase cases[] = {
      {"deepest nesting", nestedBody(9999), streamed([](auto& r) { r.Address = "a"; }, ""s)},
      {"nesting past the limit", nestedBody(10000), std::nullopt},
  };
  for (const StreamCase& c : cases) {
    ASSERT_EQ(decodeWhole(c.body), c.want) << c.name << ": read whole";
    for (const std::size_t size : {1, 7, 4096}) {
      std::vector<std::size_t> cuts;
      for (std::size_t cut = size; cut < c.body.size(); cut += size) {
        cuts.push_back(cut);
      }
      cuts.push_back(c.body.size());
      EXPECT_EQ(streamInParts(c.body, cuts), c.want) << c.name << ": parts of " << size;
    }
  }
}

// Base64 of the 3-byte big-endian counters 0 to count - 1, a CRLF escape after every 19
// quanta (76 characters), and the bytes it stands for.
std::pair<std::string, std::string> countingData(std::size_t count) {
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  std::string bytes;
  for (std::size_t i = 0; i < count; ++i) {
    for (const int shift : {18, 12, 6, 0}) {
      text.push_back(kAlphabet[(i >> shift) & 63]);
    }
    for (const int shift : {16, 8, 0}) {
      bytes.push_back(static_cast<char>((i >> shift) & 0xFF));
    }
    if (i % 19 == 18) {
      text += R"(\r\n)";
    }
  }
  return {text, bytes};
}

TEST(PrintRequestStream, JoinsLargeDataAndAccountsForIt) {
  // A little over 3 MiB of data, so that it fills several blocks.
  const auto [text, bytes] = countingData(1100000);
  const std::string body = R"({"address":"a","data_base64":")" + text + R"("})";
  PrintRequestStream stream;
  std::size_t from = 0;
  std::size_t heldAfterHalf = 0;
  for (std::size_t size = 1; from < body.size(); size = size * 3 + 1) {
    const std::size_t part = std::min(size, body.size() - from);
    stream.write(std::string_view(body).substr(from, part));
    from += part;
    if (heldAfterHalf == 0 && from >= body.size() / 2) {
      heldAfterHalf = stream.held();
    }
  }
  // The data decoded so far is held, and little more: never the text. The blocks leave at most
  // the unused end of the last one, up to 1 MiB.
  constexpr std::size_t kKiB = 1024;
  EXPECT_GE(heldAfterHalf, bytes.size() / 2 - kKiB);
  EXPECT_GE(stream.held(), bytes.size());
  EXPECT_LE(stream.held(), bytes.size() + 1024 * kKiB + 64 * kKiB);
  const std::optional<StreamedPrintRequest> got = stream.finish();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->record.Address, "a");
  EXPECT_TRUE(got->record.DataBase64.empty());
  ASSERT_TRUE(got->data.has_value());
  EXPECT_EQ(got->data->size(), bytes.size());
  EXPECT_TRUE(*got->data == bytes);
  EXPECT_EQ(stream.held(), 0U);
}

}  // namespace
}  // namespace printagent
