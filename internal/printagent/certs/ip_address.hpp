#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace printagent {

/// An IP address held in 16 bytes, an IPv4 address in its IPv4-mapped form (::ffff:a.b.c.d),
/// so that address equality is byte equality: ::ffff:1.2.3.4 equals 1.2.3.4.
struct IPAddress {
  std::array<unsigned char, 16> bytes{};

  /// Whether the address is IPv4 (or IPv4-mapped), which a certificate holds in 4 bytes.
  [[nodiscard]] bool isV4() const noexcept;
  /// Whether the address is a loopback address: 127.0.0.0/8 or ::1.
  [[nodiscard]] bool isLoopback() const noexcept;
  /// The bytes a certificate's iPAddress name holds: 4 for IPv4, 16 otherwise.
  [[nodiscard]] std::span<const unsigned char> sanBytes() const noexcept;

  friend bool operator==(const IPAddress&, const IPAddress&) = default;
};

/// The address written in text: dotted decimal without leading zeros, or the IPv6 text form
/// (embedded dotted IPv4 allowed) without a zone. Anything else, 192.168.001.5 and
/// fe80::1%en0 among it, is no IP address.
std::optional<IPAddress> parseIP(std::string_view text);

/// The address of 4 bytes (IPv4) or 16 bytes (IPv6, IPv4-mapped ones being IPv4), as a
/// certificate's iPAddress name or an interface address holds it; nothing for other lengths.
std::optional<IPAddress> ipFromBytes(std::span<const unsigned char> bytes);

/// Appends the address unless an equal address is in the list already.
void appendUniqueIP(std::vector<IPAddress>& list, const IPAddress& ip);

}  // namespace printagent
