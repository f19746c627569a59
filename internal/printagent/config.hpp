#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace printagent {

/// The server's settings, copied into the server and never changed afterwards.
struct Config {
  std::int64_t Port = 0;  ///< listen port; 0 or less means 9110
  std::string BindHost;   ///< listen address as passed on the command line (trimmed where used)
  std::string CertDir;    ///< certificate directory resolved at start-up
  std::string Version;    ///< agent version, reported by /health
  std::string Platform;   ///< "os/arch", reported by /health
  bool TLS = false;       ///< whether the agent serves HTTPS (with the certificate directory's files)
  std::string AllowOrigin;             ///< -allow-origin: the origins allowed to call; empty allows all
  std::string AllowNet;                ///< -allow-net: networks besides the local ones where printers may be
  std::string AllowPort;               ///< -allow-port: printer ports besides 9100-9109
  std::vector<std::string> HostNames;  ///< the DNS names of the server certificate, accepted in Host
};

}  // namespace printagent
