#include "printagent/host_check.hpp"

#include "base/strings.hpp"
#include "printagent/certs/ip_address.hpp"

#include <algorithm>
#include <cctype>

namespace printagent {
namespace {

bool allDigits(std::string_view text) {
  return std::ranges::all_of(text, [](unsigned char c) { return std::isdigit(c) != 0; });
}

}  // namespace

std::optional<std::string> hostOfHeader(std::string_view value) {
  std::string_view host = value;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !(rest.starts_with(':') && allDigits(rest.substr(1)))) {
      return std::nullopt;
    }
    host = host.substr(1, close - 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!allDigits(host.substr(colon + 1)) || host.substr(0, colon).find(':') != std::string_view::npos) {
      return std::nullopt;
    }
    host = host.substr(0, colon);
  }
  if (host.ends_with('.')) {
    host.remove_suffix(1);
  }
  if (host.empty()) {
    return std::nullopt;
  }
  return base::ToLower(host);
}

bool hostNamesAgent(std::string_view hostHeader, const std::vector<std::string>& names) {
  const std::optional<std::string> host = hostOfHeader(hostHeader);
  if (!host) {
    return false;
  }
  if (*host == "localhost" || parseIP(*host)) {
    return true;
  }
  return std::ranges::any_of(names, [&](const std::string& name) { return base::ToLower(name) == *host; });
}

}  // namespace printagent
