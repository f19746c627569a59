#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace printagent {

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
/// in order; false when they cannot be listed.
bool listNetworkInterfaces(std::vector<NetworkInterface>& out);

}  // namespace printagent
