#include "printagent/certs/ip_address.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>

namespace printagent {
namespace {

IPAddress v4(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
  IPAddress ip;
  ip.bytes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d};
  return ip;
}

IPAddress v6(std::initializer_list<unsigned char> bytes) {
  IPAddress ip;
  std::copy(bytes.begin(), bytes.end(), ip.bytes.begin());
  return ip;
}

TEST(ParseIP, AcceptsOnlyStrictTextForms) {
  const IPAddress loopback6 = v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  const std::vector<std::pair<std::string, std::optional<IPAddress>>> cases{
      {"192.168.1.23", v4(192, 168, 1, 23)},
      {"0.0.0.0", v4(0, 0, 0, 0)},
      {"255.255.255.255", v4(255, 255, 255, 255)},
      {"::ffff:192.168.1.23", v4(192, 168, 1, 23)},
      {"::FFFF:c0a8:117", v4(192, 168, 1, 23)},
      {"::1", loopback6},
      {"0:0:0:0:0:0:0:1", loopback6},
      {"fe80::1", v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
      {"::", v6({})},
      {"192.168.001.5", std::nullopt},
      {"01.2.3.4", std::nullopt},
      {"1.2.3.00", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1..3.4", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {"+1.2.3.4", std::nullopt},
      {"fe80::1%en0", std::nullopt},
      {"::ffff:192.168.001.5", std::nullopt},
      {"[::1]", std::nullopt},
      {"1:2:3:4:5:6:7:8:9", std::nullopt},
      {"localhost", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(parseIP(text), want) << text;
  }
  EXPECT_TRUE(parseIP("::ffff:1.2.3.4")->isV4());
  EXPECT_FALSE(parseIP("::1.2.3.4")->isV4());
  EXPECT_EQ(parseIP("10.0.0.5")->sanBytes().size(), 4u);
  EXPECT_EQ(parseIP("fe80::1")->sanBytes().size(), 16u);
}

TEST(AppendUniqueIP, ComparesAddressesNotText) {
  std::vector<IPAddress> list{*parseIP("127.0.0.1"), *parseIP("::1")};
  for (const char* same : {"127.0.0.1", "::ffff:127.0.0.1", "0:0:0:0:0:0:0:1", "::0:1"}) {
    appendUniqueIP(list, *parseIP(same));
  }
  EXPECT_EQ(list.size(), 2u);
  appendUniqueIP(list, *parseIP("::ffff:10.0.0.5"));
  appendUniqueIP(list, *parseIP("10.0.0.5"));
  EXPECT_EQ(list, (std::vector<IPAddress>{*parseIP("127.0.0.1"), *parseIP("::1"), v4(10, 0, 0, 5)}));
}

}  // namespace
}  // namespace printagent
