#pragma once

#include "base/error.hpp"
#include "printagent/certs/cert_check.hpp"

#include <functional>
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
/// is exactly "0.0.0.0", the LAN IPv4 addresses, or, when it is one IP address, that address.
/// Duplicates stay.
std::vector<std::string> BuildTLSSANs(std::string_view bindHost, std::string_view extraSANs);

/// Whether the server certificate at the path lacks a wanted name: true when the file holds no
/// PEM block, no parsable certificate, or lacks a non-blank entry (IP entries by address, the
/// others as DNS names byte for byte); false when every entry is present or when the file is
/// absent or unreadable.
bool CertMissingSANs(const std::string& certPath, const std::vector<std::string>& sans);

/// Receives what the certificate work found and did, one log message (without the area tag)
/// at a time.
using CertNotice = std::function<void(const std::string& message)>;

/// The certificate directory after ensureCertificates.
struct CertOutcome {
  CertPaths paths;
  bool serverIssued = false;  ///< cert.pem and key.pem were written anew
  certs::ServerCert server;   ///< what cert.pem and key.pem hold, as checked or as issued
};

/// Makes sure the certificate directory (DefaultCertDir when blank) holds a local CA that has
/// not expired and a server certificate for localhost, 127.0.0.1, ::1 and the SAN list that it
/// issued and that can serve (checkServerCert). New directories get mode 0700; the directory
/// must pass guardCertDirectory before anything in it is read or written.
///  - The CA is made anew when a CA file is missing or the CA has expired; a CA that ends
///    within 90 days is warned about. A CA certificate that cannot be loaded is an error; the
///    CA key is read only when a certificate is issued, and cannot be loaded is an error then.
///  - The server certificate is issued anew after a new CA, when forced, or when it cannot
///    serve; at most until the CA's own end.
/// Each finding that changes something, and the CA warning, goes to the notice as one line;
/// a first start, which makes everything, says nothing.
base::Result<CertOutcome> ensureCertificates(std::string_view dir, const std::vector<std::string>& sans, bool force,
                                             const CertNotice& notice);

/// ensureCertificates without its notices, giving the paths of cert.pem, key.pem and ca.pem.
base::Result<CertPaths> EnsureLocalhostCert(std::string_view dir, const std::vector<std::string>& sans, bool force);

/// What start-up and the daily check ask of the certificate directory.
struct CertSettings {
  std::string dir;        ///< the certificate directory; DefaultCertDir when blank
  std::string bindHost;   ///< -bind as given
  std::string extraSANs;  ///< -tls-san as given
  bool regen = false;     ///< -tls-regen: issue the server certificate anew in any case
};

/// Whether the server certificate is compared with the wanted names: when the bind host adds
/// an address to them, that is "0.0.0.0" (the LAN addresses) or one IP address other than
/// 127.0.0.1 and ::1, which every certificate names.
bool comparesSANs(std::string_view bindHost);

/// The certificate directory brought up to date for the settings: the SAN list from
/// BuildTLSSANs; unless regen is set, the comparison of cert.pem with it when comparesSANs,
/// whose missing name is noticed as "LAN IP changed, regenerating server TLS cert" and issues
/// the certificate anew; then ensureCertificates.
base::Result<CertOutcome> refreshCertificates(const CertSettings& settings, const CertNotice& notice);

}  // namespace printagent
