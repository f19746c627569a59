#include "printagent/certs/lan_addresses.hpp"

#include <gtest/gtest.h>

namespace printagent {
namespace {

InterfaceAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, bool mask = true) {
  return {{a, b, c, d}, mask};
}
InterfaceAddress mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d}, true};
}
InterfaceAddress v6(std::vector<std::uint8_t> bytes) { return {std::move(bytes), true}; }

TEST(LANAddresses, FiltersInterfacesAndAddresses) {
  const std::vector<NetworkInterface> interfaces = {
      {"lo", true, true, {v4(127, 0, 0, 1), v4(192, 168, 50, 1)}},  // loopback contributes nothing
      {"en0", true, false, {v4(10, 0, 0, 5), v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})}},
      {"en1", true, false, {v4(192, 168, 1, 23), v4(127, 0, 1, 1), mapped(172, 16, 0, 9)}},
      {"en2", false, false, {v4(192, 168, 9, 9)}},                    // down
      {"bridge0", true, false, {v4(10, 0, 0, 5), v4(169, 254, 3, 4)}},  // duplicate, link-local
      {"utun0", true, false, {v4(100, 64, 0, 2, false)}},             // no netmask: not an interface address
      {"odd", true, false, {{{1, 2, 3}, true}, mapped(127, 0, 0, 2)}},  // not an IP, mapped loopback
  };
  EXPECT_EQ(lanIPv4Addresses(interfaces),
            (std::vector<std::string>{"10.0.0.5", "192.168.1.23", "172.16.0.9", "169.254.3.4"}));
}

TEST(LANAddresses, EmptyWithoutUsableInterfaces) {
  EXPECT_TRUE(lanIPv4Addresses({}).empty());
  EXPECT_TRUE(lanIPv4Addresses({{"lo", true, true, {v4(127, 0, 0, 1)}}}).empty());
}

TEST(LANAddresses, TheMachineListsNoLoopbackAndNoDuplicates) {
  const std::vector<std::string> list = LocalIPv4SANs();
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_FALSE(list[i].starts_with("127.")) << list[i];
    for (std::size_t j = i + 1; j < list.size(); ++j) {
      EXPECT_NE(list[i], list[j]);
    }
  }
}

TEST(ListenURLs, PrimaryURLNamesLoopbackOrTheBoundAddress) {
  struct Case {
    bool tls;
    std::string bind;
    long long port;
    std::string want;
    bool lan;  // the primary URL is also the one LAN URL
  };
  const Case cases[] = {
      {false, "127.0.0.1", 9110, "http://127.0.0.1:9110", false},
      {true, "127.0.0.1", 9110, "https://127.0.0.1:9110", false},
      {false, "", 0, "http://127.0.0.1:0", false},
      {true, "localhost", 9110, "https://127.0.0.1:9110", false},
      {true, "::", 9110, "https://127.0.0.1:9110", false},
      {true, "127.0.0.2", 9110, "https://127.0.0.2:9110", false},
      {true, "::1", 9110, "https://[::1]:9110", false},
      {true, " 192.168.1.23\t", 8443, "https://192.168.1.23:8443", true},
      {false, "fd00::5", 80, "http://[fd00::5]:80", true},
  };
  for (const auto& c : cases) {
    const ListenURLs urls = BridgeListenURLs(c.tls, c.bind, c.port);
    EXPECT_EQ(urls.primary, c.want) << c.bind;
    EXPECT_EQ(urls.lan, c.lan ? std::vector<std::string>{c.want} : std::vector<std::string>{}) << c.bind;
  }
}

TEST(ListenURLs, LANAddressURLsOnlyForAllInterfaces) {
  for (const std::string bind : {"::", "localhost", "0.0.0.0:9110", "", "192.168.1.23", "0.0.0.00"}) {
    EXPECT_FALSE(bindsAllInterfaces(bind)) << bind;
    EXPECT_LE(BridgeListenURLs(true, bind, 9110).lan.size(), 1U) << bind;
  }
  for (const std::string bind : {"0.0.0.0", " 0.0.0.0\t", "\n0.0.0.0 "}) {
    EXPECT_TRUE(bindsAllInterfaces(bind)) << bind;
    const ListenURLs urls = BridgeListenURLs(true, bind, 9110);
    const std::vector<std::string> addresses = LocalIPv4SANs();
    ASSERT_EQ(urls.lan.size(), addresses.size());
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      EXPECT_EQ(urls.lan[i], "https://" + addresses[i] + ":9110");
    }
  }
}

TEST(AppendUniqueString, ComparesBytes) {
  std::vector<std::string> list;
  appendUniqueString(list, "pos.local");
  appendUniqueString(list, "POS.local");
  appendUniqueString(list, "pos.local");
  EXPECT_EQ(list, (std::vector<std::string>{"pos.local", "POS.local"}));
}

}  // namespace
}  // namespace printagent
