/*
 * Decides which addresses and ports a network printer job may reach. Destinations::parse turns the
 * two flag texts into networks and port ranges once; later checkPort, checkAddress and admit only
 * read them. An address first passes through judgedAddress, so an IPv4-mapped one is classified
 * and matched as IPv4 everywhere. Refusals are built by notAllowed, which gives them a common
 * cause, and RefusalLog tells the caller whether a refused target still needs a log line.
 */
#include "printagent/printer/destinations.hpp"

#include "base/quote.hpp"
#include "base/strings.hpp"
#include "printagent/printer/errors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace printer {
namespace {

namespace ip = boost::asio::ip;
using boost::asio::ip::tcp;

// Each entry of a comma-separated list read by parseOne; the first entry it fails on fails the
// list.
template <class T>
base::Result<std::vector<T>> parseEach(std::string_view list, base::Result<T> (*parseOne)(std::string_view)) {
  std::vector<T> items;
  for (const std::string_view entry : base::commaList(list)) {
    // Returns the entry's error at once, dropping what was read so far, so a list is never half
    // applied.
    ASSIGN_OR_RETURN(T item, parseOne(entry));
    items.push_back(item);
  }
  return items;
}

// A decimal number of at most `digits` digits and no sign, or nothing.
std::optional<unsigned> decimal(std::string_view text, std::size_t digits) {
  // The length limit, 3 or 5 at the callers, also keeps the value far from overflowing unsigned.
  if (text.empty() || text.size() > digits) {
    return std::nullopt;
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit, so "24x" would pass as 24 without
  // the check that the whole text was read. It takes no '+' either, and no '-' for an unsigned
  // value.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

AddressScope v4Scope(std::uint32_t a) {
  if (a >> 24 == 127) {
    return AddressScope::kLoopback;
  }
  if (a >> 24 == 10 || (a & 0xfff00000U) == 0xac100000U || (a & 0xffff0000U) == 0xc0a80000U ||
      (a & 0xffc00000U) == 0x64400000U) {
    return AddressScope::kPrivate;
  }
  if ((a & 0xffff0000U) == 0xa9fe0000U) {
    return AddressScope::kLinkLocal;
  }
  if (a == 0) {
    return AddressScope::kUnspecified;
  }
  if (a == 0xffffffffU) {
    return AddressScope::kBroadcast;
  }
  if (a >> 28 == 0xe) {
    return AddressScope::kMulticast;
  }
  return AddressScope::kPublic;
}

AddressScope v6Scope(const ip::address_v6& address) {
  const ip::address_v6::bytes_type b = address.to_bytes();
  if (address.is_loopback()) {
    return AddressScope::kLoopback;
  }
  if (address.is_unspecified()) {
    return AddressScope::kUnspecified;
  }
  // fc00::/7 fixes seven bits, so the mask ignores the lowest one and both fc and fd match.
  if ((b[0] & 0xfeU) == 0xfcU) {
    return AddressScope::kPrivate;
  }
  // A /10 takes the first byte and the top two bits of the second: fe80 to febf match, fec0 does
  // not.
  if (b[0] == 0xfe && (b[1] & 0xc0U) == 0x80U) {
    return AddressScope::kLinkLocal;
  }
  if (b[0] == 0xff) {
    return AddressScope::kMulticast;
  }
  return AddressScope::kPublic;
}

// What the refusal says of an address of the scope.
std::string_view scopeText(AddressScope scope) {
  switch (scope) {
    case AddressScope::kUnspecified:
      return "the unspecified address";
    case AddressScope::kMulticast:
      return "a multicast address";
    case AddressScope::kBroadcast:
      return "the broadcast address";
    // In practice kPublic: checkAddress lets the local scopes through before it asks for a text.
    default:
      return "not on the local network";
  }
}

// The address's bytes with those below the prefix cleared.
template <std::size_t N>
std::array<unsigned char, N> masked(std::array<unsigned char, N> bytes, unsigned prefix) {
  for (std::size_t i = 0; i < N; ++i) {
    // How many leading bits of this byte the prefix covers, 0 to 8. With prefix 20 the four bytes
    // of an IPv4 address get 8, 8, 4 and 0.
    const unsigned bitsHere = prefix >= 8 * (i + 1) ? 8 : (prefix > 8 * i ? prefix - 8 * i : 0);
    // The cast keeps the low byte of the shifted value: 8 bits give 0xff, 4 give 0xf0 and 0 give
    // 0x00.
    bytes[i] &= static_cast<unsigned char>(0xff00U >> bitsHere);
  }
  return bytes;
}

base::Error badNetwork(std::string_view entry) {
  return base::Error(fmt::format("network {} is not an address/prefix-length (like 192.168.1.0/24 or fd00::/8)",
                                 base::Quote(entry)));
}

base::Result<Network> parseNetwork(std::string_view entry) {
  const std::size_t slash = entry.find('/');
  // Without a slash, find gives npos and substr takes the whole entry.
  const std::string addressText(entry.substr(0, slash));
  // A zone (fe80::1%en0) names an interface, not a network.
  if (addressText.find('%') != std::string::npos) {
    return badNetwork(entry);
  }
  boost::system::error_code ec;
  ip::address address = ip::make_address(addressText, ec);
  if (ec) {
    return badNetwork(entry);
  }
  const unsigned bits = address.is_v4() ? 32 : 128;
  unsigned prefix = bits;
  if (slash != std::string_view::npos) {
    const std::optional<unsigned> given = decimal(entry.substr(slash + 1), 3);
    if (!given || *given > bits) {
      return badNetwork(entry);
    }
    prefix = *given;
  }
  if (address.is_v6() && address.to_v6().is_v4_mapped() && prefix >= 96) {
    address = ip::make_address_v4(ip::v4_mapped, address.to_v6());
    prefix -= 96;
  }
  if (address.is_v4()) {
    // Clearing the low bits here is what lets Network::contains compare with plain equality.
    return Network{ip::address_v4(masked(address.to_v4().to_bytes(), prefix)), prefix};
  }
  return Network{ip::address_v6(masked(address.to_v6().to_bytes(), prefix)), prefix};
}

base::Error badPorts(std::string_view entry) {
  return base::Error(
      fmt::format("port {} is not a port or a range of ports (like 9100 or 9200-9210)", base::Quote(entry)));
}

base::Result<PortRange> parsePortRange(std::string_view entry) {
  // Splits at the first dash. "9100-9200-9300" leaves "9200-9300" as the last port, which decimal
  // refuses.
  const std::size_t dash = entry.find('-');
  const auto port = [](std::string_view text) -> std::optional<std::uint16_t> {
    const std::optional<unsigned> value = decimal(base::TrimSpace(text), 5);
    // Five digits go up to 99999, so the range is checked before the value is narrowed to 16 bits.
    if (!value || *value == 0 || *value > 65535) {
      return std::nullopt;
    }
    return static_cast<std::uint16_t>(*value);
  };
  const std::optional<std::uint16_t> first = port(entry.substr(0, dash));
  const std::optional<std::uint16_t> last = dash == std::string_view::npos ? first : port(entry.substr(dash + 1));
  if (!first || !last) {
    return badPorts(entry);
  }
  // Equal ends are fine: 9300-9300 is one port.
  if (*last < *first) {
    return base::Error(fmt::format("port range {} ends before it starts", base::Quote(entry)));
  }
  return PortRange{*first, *last};
}

base::Error notAllowed(std::string message) { return base::Error(std::move(message), make_error_code(Refusal::kNotAllowed)); }

}  // namespace

ip::address judgedAddress(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

AddressScope addressScope(const ip::address& address) {
  const ip::address judged = judgedAddress(address);
  return judged.is_v4() ? v4Scope(judged.to_v4().to_uint()) : v6Scope(judged.to_v6());
}

bool localScope(AddressScope scope) {
  return scope == AddressScope::kLoopback || scope == AddressScope::kPrivate || scope == AddressScope::kLinkLocal;
}

bool Network::contains(const ip::address& address) const {
  const ip::address judged = judgedAddress(address);
  // Besides keeping the families apart, this guards the conversions below, which throw for an
  // address of the other family.
  if (judged.is_v4() != base.is_v4()) {
    return false;
  }
  if (judged.is_v4()) {
    return masked(judged.to_v4().to_bytes(), prefix) == base.to_v4().to_bytes();
  }
  return masked(judged.to_v6().to_bytes(), prefix) == base.to_v6().to_bytes();
}

base::Result<std::vector<Network>> parseNetworks(std::string_view list) { return parseEach(list, &parseNetwork); }

base::Result<std::vector<PortRange>> parsePorts(std::string_view list) { return parseEach(list, &parsePortRange); }

Destinations::Destinations(std::vector<Network> extraNetworks, std::vector<PortRange> extraPorts,
                           std::optional<std::uint16_t> ownPort)
    : extraNetworks_(std::move(extraNetworks)), extraPorts_(std::move(extraPorts)), ownPort_(ownPort) {}

base::Result<Destinations> Destinations::parse(std::string_view allowNet, std::string_view allowPort,
                                               std::optional<std::uint16_t> ownPort) {
  // Networks are read before ports, so when both texts are bad the error names the network.
  ASSIGN_OR_RETURN(std::vector<Network> networks, parseNetworks(allowNet));
  ASSIGN_OR_RETURN(std::vector<PortRange> ports, parsePorts(allowPort));
  return Destinations(std::move(networks), std::move(ports), ownPort);
}

base::Status Destinations::checkPort(std::uint16_t port) const {
  // Tested before any range, so no -allow-port entry can open it. An empty ownPort_ equals no
  // port.
  if (ownPort_ == port) {
    return notAllowed(fmt::format("port {} is the agent's own port, never a printer's", port));
  }
  const auto in = [port](const PortRange& range) { return range.first <= port && port <= range.last; };
  if (in(kPrinterPorts) || std::ranges::any_of(extraPorts_, in)) {
    return {};
  }
  return notAllowed(fmt::format("port {} is not a printer port; start the agent with -allow-port {} to allow it", port, port));
}

base::Status Destinations::checkAddress(const ip::address& address, std::string_view host) const {
  const AddressScope scope = addressScope(address);
  if (localScope(scope) ||
      std::ranges::any_of(extraNetworks_, [&](const Network& network) { return network.contains(address); })) {
    return {};
  }
  // Named without a zone, which the network a shop allows has none of.
  ip::address judged = judgedAddress(address);
  if (judged.is_v6()) {
    // Rebuilding from the bytes alone drops the scope id, so the -allow-net value suggested below
    // is one parseNetwork accepts.
    judged = ip::address_v6(judged.to_v6().to_bytes());
  }
  const std::string text = judged.to_string();
  const std::string network = fmt::format("{}/{}", text, judged.is_v4() ? 32 : 128);
  if (host == text) {
    return notAllowed(fmt::format("address {} is {}; start the agent with -allow-net {} to allow it", text,
                                  scopeText(scope), network));
  }
  return notAllowed(fmt::format("address {} is {}, {}; start the agent with -allow-net {} to allow it", host, text,
                                scopeText(scope), network));
}

base::Result<std::vector<tcp::endpoint>> Destinations::admit(std::vector<tcp::endpoint> endpoints,
                                                             std::string_view host) const {
  std::optional<base::Error> firstRefusal;
  // Filters the by-value list in place; erase_if keeps the remaining endpoints in their order.
  std::erase_if(endpoints, [&](const tcp::endpoint& endpoint) {
    base::Status allowed = checkAddress(endpoint.address(), host);
    if (!allowed && !firstRefusal) {
      firstRefusal = allowed.error();
    }
    return !allowed;
  });
  // An empty list given in has no refusal to report and comes back empty, as a success.
  if (endpoints.empty() && firstRefusal) {
    return *firstRefusal;
  }
  return endpoints;
}

bool RefusalLog::firstTime(std::string_view target) {
  const std::lock_guard lock(mutex_);
  std::string key(target);
  if (logged_.contains(key)) {
    return false;
  }
  // Clearing before the insert keeps the set at kCapacity or fewer. Targets forgotten this way
  // count as new again.
  if (logged_.size() >= kCapacity) {
    logged_.clear();
  }
  logged_.insert(std::move(key));
  return true;
}

}  // namespace printer
