#include "printagent/certs/lan_addresses.hpp"

#include "base/strings.hpp"
#include "printagent/certs/ip_address.hpp"

#include <fmt/format.h>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

namespace printagent {

void appendUniqueString(std::vector<std::string>& list, std::string_view value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) {
    list.emplace_back(value);
  }
}

bool bindsAllInterfaces(std::string_view bindHost) { return base::TrimSpace(bindHost) == "0.0.0.0"; }

std::vector<std::string> lanIPv4Addresses(const std::vector<NetworkInterface>& interfaces) {
  std::vector<std::string> result;
  result.reserve(4);
  for (const NetworkInterface& iface : interfaces) {
    if (!iface.up || iface.loopback) {
      continue;
    }
    for (const InterfaceAddress& addr : iface.addresses) {
      if (!addr.hasNetmask) {
        continue;
      }
      const std::optional<IPAddress> ip = ipFromBytes(addr.ip);
      if (!ip || !ip->isV4()) {
        continue;
      }
      const std::span<const unsigned char> v4 = ip->sanBytes();
      if (v4[0] == 127) {
        continue;
      }
      appendUniqueString(result, fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]));
    }
  }
  return result;
}

bool listNetworkInterfaces(std::vector<NetworkInterface>& out) {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) {
    return false;
  }
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(raw, &::freeifaddrs);
  // getifaddrs lists link-level entries first, in interface order, then the addresses grouped
  // by family; collect interfaces in order of first appearance and their addresses in order.
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    // glibc names an IPv4 address by its label, which is the interface's name unless the
    // address was given another ("ip addr add ... label eth0:1"); interface names never hold
    // a colon.
    std::string name = entry->ifa_name != nullptr ? entry->ifa_name : "";
    name = name.substr(0, name.find(':'));
    auto it = std::find_if(out.begin(), out.end(), [&](const NetworkInterface& i) { return i.name == name; });
    if (it == out.end()) {
      NetworkInterface iface;
      iface.name = name;
      iface.up = (entry->ifa_flags & IFF_UP) != 0;
      iface.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
      out.push_back(std::move(iface));
      it = std::prev(out.end());
    }
    if (entry->ifa_addr == nullptr) {
      continue;
    }
    InterfaceAddress addr;
    addr.hasNetmask = entry->ifa_netmask != nullptr;
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&sin->sin_addr);
      addr.ip.assign(bytes, bytes + 4);
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&sin6->sin6_addr);
      addr.ip.assign(bytes, bytes + 16);
    } else {
      continue;
    }
    it->addresses.push_back(std::move(addr));
  }
  return true;
}

std::vector<std::string> LocalIPv4SANs() {
  std::vector<NetworkInterface> interfaces;
  if (!listNetworkInterfaces(interfaces)) {
    return {};
  }
  return lanIPv4Addresses(interfaces);
}

std::optional<std::string> boundAddress(std::string_view bindHost) {
  const std::string_view host = base::TrimSpace(bindHost);
  const std::optional<IPAddress> ip = parseIP(host);
  if (!ip || *ip == IPAddress{} || *ip == *parseIP("0.0.0.0")) {
    return std::nullopt;
  }
  return std::string(host);
}

ListenURLs BridgeListenURLs(bool tls, std::string_view bindHost, long long port) {
  const std::string_view scheme = tls ? "https" : "http";
  ListenURLs urls;
  if (bindsAllInterfaces(bindHost)) {
    urls.primary = fmt::format("{}://127.0.0.1:{}", scheme, port);
    for (const std::string& address : LocalIPv4SANs()) {
      urls.lan.push_back(fmt::format("{}://{}:{}", scheme, address, port));
    }
    return urls;
  }
  const std::optional<std::string> bound = boundAddress(bindHost);
  if (!bound) {
    urls.primary = fmt::format("{}://127.0.0.1:{}", scheme, port);
    return urls;
  }
  const IPAddress ip = *parseIP(*bound);
  urls.primary = ip.isV4() ? fmt::format("{}://{}:{}", scheme, *bound, port)
                           : fmt::format("{}://[{}]:{}", scheme, *bound, port);
  if (!ip.isLoopback()) {
    urls.lan.push_back(urls.primary);
  }
  return urls;
}

}  // namespace printagent
