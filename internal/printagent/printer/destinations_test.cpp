/*
 * Table-driven tests of the destination rules: address scopes, the parsing of both lists, the port
 * and address checks, the filtering of resolved addresses and the refusal log. Most tests walk a
 * local array of cases and stream the input into the assertion, so a failure names its case.
 * Refusal messages are compared word for word, since they tell the shop which flag to set;
 * changing a text in destinations.cpp means changing it here. Addresses are parsed from literals,
 * so nothing is looked up or connected to.
 */
#include "printagent/printer/destinations.hpp"

#include "printagent/printer/errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace printer {
namespace {

namespace ip = boost::asio::ip;
using boost::asio::ip::tcp;

TEST(AddressScope, JudgesEveryKindOfAddressAndMappedOnesAsIPv4) {
  struct Case {
    const char* address;
    AddressScope want;
  };
  const Case cases[] = {
      {"127.0.0.1", AddressScope::kLoopback},
      {"127.255.255.254", AddressScope::kLoopback},
      {"::1", AddressScope::kLoopback},
      {"10.0.0.1", AddressScope::kPrivate},
      {"10.255.255.255", AddressScope::kPrivate},
      {"172.16.0.1", AddressScope::kPrivate},
      {"172.31.255.254", AddressScope::kPrivate},
      {"172.15.255.255", AddressScope::kPublic},
      {"172.32.0.0", AddressScope::kPublic},
      {"192.168.1.50", AddressScope::kPrivate},
      {"192.169.0.1", AddressScope::kPublic},
      {"100.64.0.1", AddressScope::kPrivate},
      {"100.127.255.255", AddressScope::kPrivate},
      {"100.63.255.255", AddressScope::kPublic},
      {"100.128.0.0", AddressScope::kPublic},
      {"fc00::1", AddressScope::kPrivate},
      {"fdff:ffff::1", AddressScope::kPrivate},
      {"fe00::1", AddressScope::kPublic},
      {"169.254.1.1", AddressScope::kLinkLocal},
      {"fe80::1", AddressScope::kLinkLocal},
      {"febf::1", AddressScope::kLinkLocal},
      {"fec0::1", AddressScope::kPublic},
      {"0.0.0.0", AddressScope::kUnspecified},
      {"::", AddressScope::kUnspecified},
      {"0.1.2.3", AddressScope::kPublic},
      {"224.0.0.1", AddressScope::kMulticast},
      {"239.255.255.250", AddressScope::kMulticast},
      {"ff02::1", AddressScope::kMulticast},
      {"255.255.255.255", AddressScope::kBroadcast},
      {"240.0.0.1", AddressScope::kPublic},
      {"8.8.8.8", AddressScope::kPublic},
      {"192.0.2.1", AddressScope::kPublic},
      {"2001:4860:4860::8888", AddressScope::kPublic},
      {"2001:db8::1", AddressScope::kPublic},
      // IPv4-mapped: the IPv4 address decides.
      {"::ffff:127.0.0.1", AddressScope::kLoopback},
      {"::ffff:192.168.1.50", AddressScope::kPrivate},
      {"::ffff:169.254.0.1", AddressScope::kLinkLocal},
      {"::ffff:0.0.0.0", AddressScope::kUnspecified},
      {"::ffff:255.255.255.255", AddressScope::kBroadcast},
      {"::ffff:8.8.8.8", AddressScope::kPublic},
      // IPv4-compatible (deprecated) and NAT64 addresses are IPv6 addresses like any other.
      {"::127.0.0.1", AddressScope::kPublic},
      {"64:ff9b::7f00:1", AddressScope::kPublic},
  };
  for (const Case& c : cases) {
    // make_address without an error code throws on a bad literal, so a typing error in the table
    // fails the test instead of passing unseen.
    EXPECT_EQ(addressScope(ip::make_address(c.address)), c.want) << c.address;
  }
  EXPECT_TRUE(localScope(AddressScope::kLoopback));
  EXPECT_TRUE(localScope(AddressScope::kPrivate));
  EXPECT_TRUE(localScope(AddressScope::kLinkLocal));
  // Together with the three checks above this covers every AddressScope value; a new enumerator
  // needs a line in one of the two groups.
  for (const AddressScope refused : {AddressScope::kUnspecified, AddressScope::kMulticast, AddressScope::kBroadcast,
                                     AddressScope::kPublic}) {
    EXPECT_FALSE(localScope(refused));
  }
}

TEST(PortList, ReadsPortsAndRangesAndNamesTheFirstBadEntry) {
  struct Case {
    const char* list;
    std::vector<PortRange> want;
    // Empty means that the list must parse and give want; otherwise it is the whole message and
    // want is not looked at.
    std::string error;
  };
  // The good entries cover lists with nothing in them, spaces around commas and around the dash,
  // both ends of the port range and a range of one port. The bad ones each stop at a different
  // check: 0 and 65536 at the limits, "+9100" and "0x2390" at the digits, "-9100" and "9100-" at
  // an empty half, and 9210-9200 at the order of its ends, which has a message of its own.
  const Case cases[] = {
      {"", {}, ""},
      {" , ,", {}, ""},
      {"9100", {{9100, 9100}}, ""},
      {"9100,9200-9210", {{9100, 9100}, {9200, 9210}}, ""},
      {" 631 , 9200 - 9210 ,", {{631, 631}, {9200, 9210}}, ""},
      {"1-65535", {{1, 65535}}, ""},
      {"9300-9300", {{9300, 9300}}, ""},
      {"0", {}, R"(port "0" is not a port or a range of ports (like 9100 or 9200-9210))"},
      {"65536", {}, R"(port "65536" is not a port or a range of ports (like 9100 or 9200-9210))"},
      {"9100,abc", {}, R"(port "abc" is not a port or a range of ports (like 9100 or 9200-9210))"},
      {"+9100", {}, R"(port "+9100" is not a port or a range of ports (like 9100 or 9200-9210))"},
      {"-9100", {}, R"(port "-9100" is not a port or a range of ports (like 9100 or 9200-9210))"},
      {"9100-", {}, R"(port "9100-" is not a port or a range of ports (like 9100 or 9200-9210))"},
      {"9100-9200-9300", {}, R"(port "9100-9200-9300" is not a port or a range of ports (like 9100 or 9200-9210))"},
      {"0x2390", {}, R"(port "0x2390" is not a port or a range of ports (like 9100 or 9200-9210))"},
      {"9210-9200", {}, R"(port range "9210-9200" ends before it starts)"},
  };
  for (const Case& c : cases) {
    const base::Result<std::vector<PortRange>> ports = parsePorts(c.list);
    if (c.error.empty()) {
      // Has to be an ASSERT: the next line dereferences the result, which is valid only when it
      // holds a value.
      ASSERT_TRUE(ports.has_value()) << c.list << ": " << ports.error().message();
      EXPECT_EQ(*ports, c.want) << c.list;
    } else {
      ASSERT_FALSE(ports.has_value()) << c.list;
      EXPECT_EQ(ports.error().message(), c.error);
    }
  }
}

TEST(NetworkList, ReadsCIDRsAndNamesTheFirstBadEntry) {
  struct Case {
    const char* list;
    // Compared as text, so a wrong base and a wrong prefix both show up readably in the failure.
    std::vector<std::string> want;  // base/prefix of each network
    bool ok = true;
  };
  const Case cases[] = {
      {"", {}},
      {"8.8.8.8/32", {"8.8.8.8/32"}},
      {" 203.0.113.0/24 , 2001:db8::/32 ,", {"203.0.113.0/24", "2001:db8::/32"}},
      {"8.8.8.8", {"8.8.8.8/32"}},
      {"2001:4860:4860::8888", {"2001:4860:4860::8888/128"}},
      {"203.0.113.77/24", {"203.0.113.0/24"}},
      {"2001:db8:ffff::1/33", {"2001:db8:8000::/33"}},
      {"0.0.0.0/0", {"0.0.0.0/0"}},
      {"::ffff:8.8.8.8/128", {"8.8.8.8/32"}},
      {"::ffff:8.8.0.0/112", {"8.8.0.0/16"}},
      {"8.8.8.8/33", {}, false},
      {"2001:db8::/129", {}, false},
      {"8.8.8.8/", {}, false},
      {"8.8.8.8/-1", {}, false},
      {"8.8.8.8/+8", {}, false},
      {"8.8.8/24", {}, false},
      {"010.0.0.1/32", {}, false},
      {"fe80::1%1/128", {}, false},
      {"printer.example/32", {}, false},
      {"10.0.0.0/8,nonsense", {}, false},
  };
  for (const Case& c : cases) {
    const base::Result<std::vector<Network>> networks = parseNetworks(c.list);
    ASSERT_EQ(networks.has_value(), c.ok) << c.list;
    if (!c.ok) {
      // Only the frame of the message is checked here, as the entry it quotes differs from case to
      // case; the full text is compared once after the loop.
      EXPECT_TRUE(networks.error().message().starts_with("network \"")) << networks.error().message();
      EXPECT_TRUE(networks.error().message().ends_with(
          "\" is not an address/prefix-length (like 192.168.1.0/24 or fd00::/8)"))
          << networks.error().message();
      continue;
    }
    std::vector<std::string> got;
    for (const Network& network : *networks) {
      got.push_back(network.base.to_string() + "/" + std::to_string(network.prefix));
    }
    EXPECT_EQ(got, c.want) << c.list;
  }
  // The first entry is good and the second is not, so the message must quote the second alone,
  // without the space before it.
  const auto bad = parseNetworks("10.0.0.0/8, 8.8.8.8/40");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            R"(network "8.8.8.8/40" is not an address/prefix-length (like 192.168.1.0/24 or fd00::/8))");
}

TEST(Destinations, RefusesPortsAndAddressesWithTheFlagThatAllowsThem) {
  const Destinations defaults;
  // The own port 9110 lies just past the built-in range and outside the listed ones. It would be
  // refused anyway, so its case below shows that the own-port message wins over the one that
  // suggests -allow-port.
  const auto extra = Destinations::parse("203.0.113.0/24, 2001:db8::/32, 8.8.8.8", "9200-9210, 631", 9110);
  ASSERT_TRUE(extra.has_value()) << extra.error().message();
  // With the printer ports listed, the agent's own port is still refused.
  const auto ownInRange = Destinations::parse("", "9100-9120", 9105);
  ASSERT_TRUE(ownInRange.has_value());

  struct PortCase {
    // Points at one of the three objects above, which outlive the tables.
    const Destinations* destinations;
    std::uint16_t port;
    std::string refusal;  // empty when allowed
  };
  const std::string own = "port 9105 is the agent's own port, never a printer's";
  // Tests both ends of 9100-9109 and their neighbours 9099 and 9110. For ownInRange, 9105 is in
  // the built-in range and in the listed one and is still refused, while 9115 passes only because
  // it is listed.
  const PortCase ports[] = {
      {&defaults, 9100, ""},
      {&defaults, 9109, ""},
      {&defaults, 9110, "port 9110 is not a printer port; start the agent with -allow-port 9110 to allow it"},
      {&defaults, 9099, "port 9099 is not a printer port; start the agent with -allow-port 9099 to allow it"},
      {&defaults, 6379, "port 6379 is not a printer port; start the agent with -allow-port 6379 to allow it"},
      {&*extra, 9100, ""},
      {&*extra, 9205, ""},
      {&*extra, 631, ""},
      {&*extra, 9110, "port 9110 is the agent's own port, never a printer's"},
      {&*extra, 9211, "port 9211 is not a printer port; start the agent with -allow-port 9211 to allow it"},
      {&*ownInRange, 9105, own},
      {&*ownInRange, 9115, ""},
  };
  for (const PortCase& c : ports) {
    const base::Status status = c.destinations->checkPort(c.port);
    if (c.refusal.empty()) {
      EXPECT_TRUE(status.has_value()) << c.port << ": " << status.error().message();
      continue;
    }
    ASSERT_FALSE(status.has_value()) << c.port;
    EXPECT_EQ(status.error().message(), c.refusal);
    // The cause is checked apart from the text, since it is what lets code tell a refusal from a
    // connection failure.
    EXPECT_EQ(status.error().cause(), Refusal::kNotAllowed);
  }

  struct AddressCase {
    const Destinations* destinations;
    const char* address;
    const char* host;
    std::string refusal;
  };
  const AddressCase addresses[] = {
      {&defaults, "127.0.0.1", "127.0.0.1", ""},
      {&defaults, "192.168.1.50", "printer.local", ""},
      {&defaults, "fe80::1", "fe80::1", ""},
      {&defaults, "::ffff:10.1.2.3", "::ffff:10.1.2.3", ""},
      {&defaults, "8.8.8.8", "8.8.8.8",
       "address 8.8.8.8 is not on the local network; start the agent with -allow-net 8.8.8.8/32 to allow it"},
      {&defaults, "2001:4860:4860::8888", "2001:4860:4860::8888",
       "address 2001:4860:4860::8888 is not on the local network; start the agent with -allow-net "
       "2001:4860:4860::8888/128 to allow it"},
      {&defaults, "0.0.0.0", "0",
       "address 0 is 0.0.0.0, the unspecified address; start the agent with -allow-net 0.0.0.0/32 to allow it"},
      {&defaults, "::", "::", "address :: is the unspecified address; start the agent with -allow-net ::/128 to allow it"},
      {&defaults, "224.0.0.251", "224.0.0.251",
       "address 224.0.0.251 is a multicast address; start the agent with -allow-net 224.0.0.251/32 to allow it"},
      {&defaults, "255.255.255.255", "255.255.255.255",
       "address 255.255.255.255 is the broadcast address; start the agent with -allow-net 255.255.255.255/32 to "
       "allow it"},
      {&defaults, "::ffff:8.8.8.8", "::ffff:8.8.8.8",
       "address ::ffff:8.8.8.8 is 8.8.8.8, not on the local network; start the agent with -allow-net 8.8.8.8/32 to "
       "allow it"},
      {&defaults, "8.8.4.4", "printer.example",
       "address printer.example is 8.8.4.4, not on the local network; start the agent with -allow-net 8.8.4.4/32 to "
       "allow it"},
      {&*extra, "203.0.113.9", "203.0.113.9", ""},
      {&*extra, "::ffff:203.0.113.9", "::ffff:203.0.113.9", ""},
      {&*extra, "2001:db8:1::9", "2001:db8:1::9", ""},
      {&*extra, "8.8.8.8", "8.8.8.8", ""},
      {&*extra, "8.8.4.4", "8.8.4.4",
       "address 8.8.4.4 is not on the local network; start the agent with -allow-net 8.8.4.4/32 to allow it"},
      {&*extra, "203.0.114.1", "203.0.114.1",
       "address 203.0.114.1 is not on the local network; start the agent with -allow-net 203.0.114.1/32 to allow it"},
  };
  for (const AddressCase& c : addresses) {
    const base::Status status = c.destinations->checkAddress(ip::make_address(c.address), c.host);
    if (c.refusal.empty()) {
      EXPECT_TRUE(status.has_value()) << c.address << ": " << status.error().message();
      continue;
    }
    ASSERT_FALSE(status.has_value()) << c.address;
    EXPECT_EQ(status.error().message(), c.refusal);
    EXPECT_EQ(status.error().cause(), Refusal::kNotAllowed);
  }
}

TEST(Destinations, AdmitKeepsTheAllowedAddressesInOrderOrRefusesByTheFirst) {
  const Destinations defaults;
  // Builds endpoints in the order given, all on port 9100. admit looks at the address alone, so
  // the port plays no part in the outcome.
  const auto endpoints = [](std::initializer_list<const char*> addresses) {
    std::vector<tcp::endpoint> list;
    for (const char* address : addresses) {
      list.emplace_back(ip::make_address(address), 9100);
    }
    return list;
  };
  // Allowed and refused addresses alternate, so the test catches both a lost order and a refusal
  // that fails the whole call although some addresses may be used.
  const auto mixed = defaults.admit(endpoints({"8.8.8.8", "192.168.1.50", "2001:db8::1", "fd00::50"}), "printer.test");
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ(*mixed, endpoints({"192.168.1.50", "fd00::50"}));

  // The IPv6 address comes first here, so the message must name it and not 8.8.8.8. With no
  // address left, the result is an error rather than an empty list.
  const auto allRefused = defaults.admit(endpoints({"2001:db8::1", "8.8.8.8"}), "printer.test");
  ASSERT_FALSE(allRefused.has_value());
  EXPECT_EQ(allRefused.error().message(),
            "address printer.test is 2001:db8::1, not on the local network; start the agent with -allow-net "
            "2001:db8::1/128 to allow it");
}

TEST(RefusalLog, NamesEachTargetOnceAndStaysBounded) {
  RefusalLog log;
  EXPECT_TRUE(log.firstTime("127.0.0.1:6379"));
  EXPECT_FALSE(log.firstTime("127.0.0.1:6379"));
  EXPECT_TRUE(log.firstTime("127.0.0.1:22"));
  // Two targets are in the log already, so these 254 new ones, with ports 1 to 254, bring it to
  // exactly 256. Each is still new, and none causes a clearing.
  for (std::size_t i = 0; i < RefusalLog::kCapacity - 2; ++i) {
    EXPECT_TRUE(log.firstTime("8.8.8.8:" + std::to_string(i + 1)));
  }
  // A target already known is answered before the capacity is looked at, so asking again does not
  // clear a full log.
  EXPECT_FALSE(log.firstTime("127.0.0.1:22"));
  // Full: it starts afresh rather than growing.
  EXPECT_TRUE(log.firstTime("8.8.4.4:9100"));
  EXPECT_TRUE(log.firstTime("127.0.0.1:6379"));
  EXPECT_FALSE(log.firstTime("8.8.4.4:9100"));
}

}  // namespace
}  // namespace printer
