#pragma once

// Whether a request is addressed to the agent itself. A page on another site can point a DNS
// name of its own at 127.0.0.1 (DNS rebinding); its requests then carry that name in Host, which
// is neither localhost, nor an IP address, nor a name of the agent's certificate.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace printagent {

/// The host of a Host header value (host, host:port, [v6] or [v6]:port): lower-cased, without
/// the port, the brackets and one trailing dot. Nothing when the value has no host or a port
/// that is not digits.
std::optional<std::string> hostOfHeader(std::string_view value);

/// Whether the Host header names the agent: "localhost", an IP address, or one of the names
/// (the DNS names of the server certificate; compared without regard to case). A missing or
/// malformed Host names nothing.
bool hostNamesAgent(std::string_view hostHeader, const std::vector<std::string>& names);

}  // namespace printagent
