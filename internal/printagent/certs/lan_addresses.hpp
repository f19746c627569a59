#pragma once

// The computer's LAN addresses and the URLs under which the agent is reached; the server
// certificate names the same addresses when the agent listens on all interfaces.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace printagent {

/// The computer's LAN IPv4 addresses in dotted-decimal form, in the order the operating system
/// reports its interfaces and their addresses: interfaces that are up and not loopback, IPv4
/// (or IPv4-mapped) addresses outside 127.0.0.0/8, each address once. Empty when the
/// interfaces cannot be listed.
std::vector<std::string> LocalIPv4SANs();

/// The URLs under which the agent is reached.
struct ListenURLs {
  std::string primary;           ///< "%s://127.0.0.1:%d", or the bound address in its place
  std::vector<std::string> lan;  ///< what other devices use: the LAN addresses or the bound one
};

/// The primary URL and the LAN URLs. The primary URL names 127.0.0.1, or the bound address
/// when the bind host is one (boundAddress). The LAN URLs are one per LAN IPv4 address when the
/// trimmed bind host is exactly "0.0.0.0", the primary URL alone when the bound address is not
/// a loopback address, and none otherwise.
ListenURLs BridgeListenURLs(bool tls, std::string_view bindHost, long long port);

/// The bind host, trimmed, when it is one IP address that the agent listens on alone: an IP
/// address in text form other than 0.0.0.0 and ::. Nothing for host names and for "all
/// interfaces".
std::optional<std::string> boundAddress(std::string_view bindHost);

/// The list with the string appended, unless the same bytes are in it already.
void appendUniqueString(std::vector<std::string>& list, std::string_view value);

/// Whether a bind host means "all IPv4 interfaces": trimmed, exactly "0.0.0.0".
bool bindsAllInterfaces(std::string_view bindHost);

/// One address of a network interface as the operating system reports it.
struct InterfaceAddress {
  std::vector<std::uint8_t> ip;  ///< 4 or 16 bytes; anything else is not an IP address
  bool hasNetmask = false;       ///< true for an interface address (IP with its mask)
};

/// One network interface with the flags and addresses that decide its LAN addresses.
struct NetworkInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<InterfaceAddress> addresses;
};

/// The LAN IPv4 address list of an interface list: interfaces that are up and not loopback,
/// their IPv4 (or IPv4-mapped) interface addresses outside 127.0.0.0/8, in dotted-decimal
/// form, each once at the place of its first occurrence.
std::vector<std::string> lanIPv4Addresses(const std::vector<NetworkInterface>& interfaces);

/// The operating system's interfaces in the order it reports them, each with its addresses
/// in order; false when they cannot be listed. An address that Linux reports under an alias
/// label ("eth0:1") belongs to the interface before the colon, where it keeps its place.
bool listNetworkInterfaces(std::vector<NetworkInterface>& out);

}  // namespace printagent
