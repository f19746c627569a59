#pragma once

#include "base/error.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace printagent {

/// The files the HTTPS server and the install mode use, in the certificate directory.
struct CertPaths {
  std::string certPath;  ///< cert.pem, the server certificate
  std::string keyPath;   ///< key.pem, the server key (SEC 1)
  std::string caPath;    ///< ca.pem, the local CA certificate
};

/// The default certificate directory: the user's configuration directory joined with
/// "brelin-print-agent". On macOS that directory is $HOME/Library/Application Support; elsewhere
/// it is $XDG_CONFIG_HOME when that is an absolute path (a relative one is ignored, as the XDG
/// base directory rules say), else $HOME/.config. Fails with "$HOME is not defined" when no
/// directory can be had. Nothing is created.
base::Result<std::string> DefaultCertDir();

/// The comma-separated names, each trimmed, blank ones dropped, in their order.
std::vector<std::string> parseSANList(std::string_view text);

/// The wanted extra names: parseSANList of the extra-SAN text, then, when the trimmed bind host
/// is exactly "0.0.0.0", the LAN IPv4 addresses. Duplicates stay.
std::vector<std::string> BuildTLSSANs(std::string_view bindHost, std::string_view extraSANs);

/// Whether the server certificate at the path lacks a wanted name: true when the file holds no
/// PEM block, no parsable certificate, or lacks a non-blank entry (IP entries by address, the
/// others as DNS names byte for byte); false when every entry is present or when the file is
/// absent or unreadable.
bool CertMissingSANs(const std::string& certPath, const std::vector<std::string>& sans);

/// Makes sure the certificate directory (DefaultCertDir when blank) holds the local CA and a
/// server certificate for localhost, 127.0.0.1, ::1 and the SAN list, issuing the server
/// certificate again when a file is missing or when forced, and the CA only when a CA file is
/// missing. New directories get mode 0700. Returns the paths of cert.pem, key.pem and ca.pem.
base::Result<CertPaths> EnsureLocalhostCert(std::string_view dir, const std::vector<std::string>& sans, bool force);

}  // namespace printagent
