#pragma once

// The web origins allowed to use the agent (-allow-origin): exact origins such as
// https://pos.example.com, and https://*.example.com for every subdomain of example.com.

#include "base/error.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace printagent {

/// One origin of the list, in lower case, the scheme's default port left out.
struct AllowedOrigin {
  std::string scheme;       ///< "http" or "https"
  std::string host;         ///< the host, or for a wildcard the domain after "*."
  bool subdomains = false;  ///< written "*.domain": any host below the domain, not the domain
  std::string port;         ///< decimal, empty for the scheme's default port
};

/// The allow-list. An empty list allows every origin, as an agent started without
/// -allow-origin does.
class OriginPolicy {
 public:
  OriginPolicy() = default;

  /// The list from its command-line text: entries separated by commas, white space around them
  /// and empty entries ignored. An entry that is not scheme://host[:port] (scheme http or
  /// https, no path) fails with a message that names it.
  static base::Result<OriginPolicy> parse(std::string_view list);

  /// Whether the list is empty, so that every origin is allowed.
  [[nodiscard]] bool allowsAll() const noexcept { return origins_.empty(); }

  /// Whether the value of an Origin header is on the list (always true for an empty list).
  /// "null" and malformed values are on no list.
  [[nodiscard]] bool allows(std::string_view origin) const;

  /// The entries as they were written, for the setup page.
  [[nodiscard]] const std::vector<std::string>& entries() const noexcept { return written_; }

 private:
  std::vector<AllowedOrigin> origins_;
  std::vector<std::string> written_;
};

/// An origin as scheme://host[:port]: lower-cased, the default port dropped. A leading "*."
/// in the host is a wildcard only where wildcards are accepted. Fails with the reason.
base::Result<AllowedOrigin> parseOrigin(std::string_view text, bool wildcard);

}  // namespace printagent
