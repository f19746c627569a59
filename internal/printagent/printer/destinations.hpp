#pragma once

// Where network printer jobs may go: addresses where printers live (loopback, private and
// link-local networks, and the networks -allow-net adds) and printer ports (9100-9109, and the
// ports -allow-port adds), never the agent's own port. A web page that can post to the agent
// must not be able to use it to reach any other service of the shop or of the internet.

#include "base/error.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace printer {

/// Where an address lies, as far as printers go.
enum class AddressScope {
  kLoopback,     ///< 127.0.0.0/8, ::1
  kPrivate,      ///< 10/8, 172.16/12, 192.168/16, 100.64/10 (shared address space), fc00::/7
  kLinkLocal,    ///< 169.254/16, fe80::/10
  kUnspecified,  ///< 0.0.0.0, ::
  kMulticast,    ///< 224/4, ff00::/8
  kBroadcast,    ///< 255.255.255.255
  kPublic,       ///< everything else
};

/// The address as it is judged: an IPv4-mapped IPv6 address (::ffff:a.b.c.d) as its IPv4
/// address, every other address unchanged.
boost::asio::ip::address judgedAddress(const boost::asio::ip::address& address);

/// The scope of an address, an IPv4-mapped one judged as its IPv4 address.
AddressScope addressScope(const boost::asio::ip::address& address);

/// Whether printers may be at addresses of the scope without -allow-net: loopback, private and
/// link-local.
bool localScope(AddressScope scope);

/// A network written address/prefix-length, held with the bits below the prefix cleared.
struct Network {
  boost::asio::ip::address base;
  unsigned prefix = 0;

  /// Whether the (judged) address lies in the network; IPv4 addresses lie only in IPv4
  /// networks and IPv6 addresses only in IPv6 networks.
  [[nodiscard]] bool contains(const boost::asio::ip::address& address) const;
};

/// The networks of -allow-net: comma-separated entries like 203.0.113.0/24 or 2001:db8::/32,
/// white space around them and empty entries ignored. An address without a prefix is the one
/// address (/32 or /128); bits below the prefix are cleared; an IPv4-mapped network of /96 or
/// more is the IPv4 network. Fails with a message naming the first entry that is not a network.
base::Result<std::vector<Network>> parseNetworks(std::string_view list);

/// Ports first to last, inclusive.
struct PortRange {
  std::uint16_t first = 0;
  std::uint16_t last = 0;

  friend bool operator==(const PortRange&, const PortRange&) = default;
};

/// The ports of network printers without -allow-port: 9100 to 9109.
inline constexpr PortRange kPrinterPorts{9100, 9109};

/// The ports of -allow-port: comma-separated ports and ranges like 9200-9210 (1 to 65535, a
/// range not ending before it starts), white space around them and empty entries ignored.
/// Fails with a message naming the first entry that is neither.
base::Result<std::vector<PortRange>> parsePorts(std::string_view list);

/// The destinations network printer jobs and status reads may go to. Built once at start-up and
/// read-only afterwards, so jobs on any thread read it without locking. A refusal is an error
/// with the cause Refusal::kNotAllowed whose message tells the shop which flag allows the
/// destination.
class Destinations {
 public:
  /// Local addresses and ports 9100-9109 only.
  Destinations() = default;
  /// Local addresses and the extra networks; ports 9100-9109 and the extra ports, except the
  /// agent's own port, which stays refused even when listed.
  Destinations(std::vector<Network> extraNetworks, std::vector<PortRange> extraPorts,
               std::optional<std::uint16_t> ownPort);

  /// The settings from the texts of -allow-net and -allow-port.
  static base::Result<Destinations> parse(std::string_view allowNet, std::string_view allowPort,
                                          std::optional<std::uint16_t> ownPort);

  /// Whether a printer may listen on the port.
  [[nodiscard]] base::Status checkPort(std::uint16_t port) const;

  /// Whether a printer may be at the address; host is the target's address as the job gave it
  /// (a name, or the address in another spelling), which the refusal names beside the address.
  [[nodiscard]] base::Status checkAddress(const boost::asio::ip::address& address, std::string_view host) const;

  /// The addresses a target's host resolved to that a printer may be at, in the order given.
  /// When none may, the refusal of the first.
  [[nodiscard]] base::Result<std::vector<boost::asio::ip::tcp::endpoint>> admit(
      std::vector<boost::asio::ip::tcp::endpoint> endpoints, std::string_view host) const;

 private:
  std::vector<Network> extraNetworks_;
  std::vector<PortRange> extraPorts_;
  std::optional<std::uint16_t> ownPort_;
};

/// The refused targets already logged, so each is logged once and a page that tries many
/// requests does not fill the log with one line a request. Holds at most kCapacity targets and
/// starts afresh when full. Shared by every job: guarded by a mutex.
class RefusalLog {
 public:
  static constexpr std::size_t kCapacity = 256;

  /// True the first time the target is seen (since the log last started afresh).
  bool firstTime(std::string_view target);

 private:
  std::mutex mutex_;
  std::unordered_set<std::string> logged_;
};

}  // namespace printer
