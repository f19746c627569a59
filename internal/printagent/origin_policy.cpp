/*
 * Brings origins into one normal form and compares them in it. The command-line list and the
 * Origin header both go through parseOrigin, so case, an explicit default port or leading zeros in
 * a port do not make equal origins differ. Only list entries may carry a wildcard; the header is
 * then compared with the entries until one matches.
 */
#include "printagent/origin_policy.hpp"

#include "base/quote.hpp"
#include "base/strings.hpp"
#include "printagent/certs/ip_address.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace printagent {
namespace {

// A DNS name as browsers serialise it in an origin: labels of letters, digits and hyphens
// (underscores too, which some local names carry), separated by single dots.
bool dnsName(std::string_view host) {
  // With a trailing dot refused up front, the last label cannot be empty; the loop checks for an
  // empty label only when it meets a dot.
  if (host.empty() || host.size() > 253 || host.front() == '.' || host.back() == '.') {
    return false;
  }
  std::size_t label = 0;
  for (const char c : host) {
    if (c == '.') {
      if (label == 0) {
        return false;
      }
      label = 0;
      continue;
    }
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '-' && c != '_') {
      return false;
    }
    if (++label > 63) {
      return false;
    }
  }
  return true;
}

base::Error badOrigin(std::string_view text) {
  return base::Error(fmt::format("origin {} is not scheme://host[:port] (like https://pos.example.com)", base::Quote(text)));
}

}  // namespace

base::Result<AllowedOrigin> parseOrigin(std::string_view text, bool wildcard) {
  AllowedOrigin origin;
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) {
    return badOrigin(text);
  }
  origin.scheme = base::ToLower(text.substr(0, sep));
  if (origin.scheme != "http" && origin.scheme != "https") {
    return badOrigin(text);
  }
  const std::string_view rest = text.substr(sep + 3);
  std::string_view host = rest;
  std::string_view port;
  bool hasPort = false;
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) {
      return badOrigin(text);
    }
    host = rest.substr(0, close + 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) {
        return badOrigin(text);
      }
      port = after.substr(1);
      hasPort = true;
    }
  } else if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    hasPort = true;
  }
  if (hasPort) {
    if (port.empty() || port.size() > 5 ||
        !std::ranges::all_of(port, [](unsigned char c) { return std::isdigit(c) != 0; })) {
      return badOrigin(text);
    }
    // At most five digits get here, so the largest value is 99999 and std::stoi cannot throw.
    const int number = std::stoi(std::string(port));
    if (number == 0 || number > 65535) {
      return badOrigin(text);
    }
    // https with 443 leaves the port empty, as if none were given; https with 80 keeps "80".
    const bool defaultPort = (origin.scheme == "https" && number == 443) || (origin.scheme == "http" && number == 80);
    origin.port = defaultPort ? std::string() : std::to_string(number);
  }
  // Without the wildcard flag the star stays in the host, and dnsName refuses it.
  if (wildcard && host.starts_with("*.")) {
    origin.subdomains = true;
    host.remove_prefix(2);
  }
  origin.host = base::ToLower(host);
  const bool ipv6 = origin.host.starts_with('[') && origin.host.ends_with(']') &&
                    parseIP(std::string_view(origin.host).substr(1, origin.host.size() - 2)).has_value();
  // IPv4 addresses pass as DNS names, being digits and dots. A path or user info left in the host
  // is refused here, since '/' and '@' may not stand in a label.
  if (!(ipv6 && !origin.subdomains) && !dnsName(origin.host)) {
    return badOrigin(text);
  }
  return origin;
}

base::Result<OriginPolicy> OriginPolicy::parse(std::string_view list) {
  OriginPolicy policy;
  for (const std::string_view entry : base::commaList(list)) {
    ASSIGN_OR_RETURN(AllowedOrigin origin, parseOrigin(entry, true));
    policy.origins_.push_back(std::move(origin));
    policy.written_.emplace_back(entry);
  }
  return policy;
}

bool OriginPolicy::allows(std::string_view origin) const {
  if (origins_.empty()) {
    return true;
  }
  const auto parsed = parseOrigin(origin, false);
  if (!parsed) {
    return false;
  }
  return std::ranges::any_of(origins_, [&](const AllowedOrigin& allowed) {
    if (allowed.scheme != parsed->scheme || allowed.port != parsed->port) {
      return false;
    }
    if (!allowed.subdomains) {
      return allowed.host == parsed->host;
    }
    // For *.shop.example the stored domain has 12 characters: a.shop.example has 14 with a dot at
    // index 1 and matches, while evilshop.example has 'l' at index 3 and does not.
    const std::string& host = parsed->host;
    return host.size() > allowed.host.size() + 1 && host.ends_with(allowed.host) &&
           host[host.size() - allowed.host.size() - 1] == '.';
  });
}

}  // namespace printagent
