#include "printagent/certs/ip_address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

namespace printagent {
namespace {

// RFC 4291 section 2.5.5.2: an IPv4 address in IPv6 is ten zero bytes, two 0xFF bytes and the
// four IPv4 bytes.
constexpr std::array<unsigned char, 12> kV4MappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// Strict dotted decimal: four parts 0 to 255, no leading zeros.
std::optional<std::array<unsigned char, 4>> parseIPv4(std::string_view text) {
  std::array<unsigned char, 4> bytes{};
  for (std::size_t part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') {
        return std::nullopt;
      }
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    unsigned value = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[digits] - '0');
      if (++digits > 3) {
        return std::nullopt;
      }
    }
    if (digits == 0 || value > 255 || (digits > 1 && text.front() == '0')) {
      return std::nullopt;
    }
    bytes[part] = static_cast<unsigned char>(value);
    text.remove_prefix(digits);
  }
  if (!text.empty()) {
    return std::nullopt;
  }
  return bytes;
}

IPAddress mappedIPv4(std::span<const unsigned char> v4) {
  IPAddress ip;
  std::copy(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), ip.bytes.begin());
  std::copy(v4.begin(), v4.end(), ip.bytes.begin() + kV4MappedPrefix.size());
  return ip;
}

}  // namespace

bool IPAddress::isV4() const noexcept {
  return std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), bytes.begin());
}

bool IPAddress::isLoopback() const noexcept {
  if (isV4()) {
    return bytes[kV4MappedPrefix.size()] == 127;
  }
  constexpr std::array<unsigned char, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == kV6Loopback;
}

std::span<const unsigned char> IPAddress::sanBytes() const noexcept {
  const std::span<const unsigned char> all(bytes);
  return isV4() ? all.subspan(kV4MappedPrefix.size()) : all;
}

std::optional<IPAddress> parseIP(std::string_view text) {
  if (auto v4 = parseIPv4(text)) {
    return mappedIPv4(*v4);
  }
  if (text.find(':') == std::string_view::npos || text.find('%') != std::string_view::npos) {
    return std::nullopt;
  }
  // The embedded dotted IPv4 tail, if any, must be strict dotted decimal too.
  if (const std::size_t colon = text.rfind(':'); text.find('.', colon) != std::string_view::npos) {
    if (!parseIPv4(text.substr(colon + 1))) {
      return std::nullopt;
    }
  }
  IPAddress ip;
  const std::string copy(text);
  if (::inet_pton(AF_INET6, copy.c_str(), ip.bytes.data()) != 1) {
    return std::nullopt;
  }
  return ip;
}

std::optional<IPAddress> ipFromBytes(std::span<const unsigned char> bytes) {
  if (bytes.size() == 4) {
    return mappedIPv4(bytes);
  }
  if (bytes.size() == 16) {
    IPAddress ip;
    std::copy(bytes.begin(), bytes.end(), ip.bytes.begin());
    return ip;
  }
  return std::nullopt;
}

void appendUniqueIP(std::vector<IPAddress>& list, const IPAddress& ip) {
  if (std::find(list.begin(), list.end(), ip) == list.end()) {
    list.push_back(ip);
  }
}

}  // namespace printagent
