#pragma once

#include "base/error.hpp"
#include "base/openssl_ptr.hpp"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace printagent {

/// The local certificate authority: its private key and its parsed certificate.
struct LocalCA {
  base::ossl::PKeyPtr key;
  base::ossl::X509Ptr cert;
};

/// The files the HTTPS server and the install mode use, in the certificate directory.
struct CertPaths {
  std::string certPath;  ///< cert.pem, the server certificate
  std::string keyPath;   ///< key.pem, the server key (SEC 1)
  std::string caPath;    ///< ca.pem, the local CA certificate
};

/// An IP address held in 16 bytes, an IPv4 address in its IPv4-mapped form (::ffff:a.b.c.d),
/// so that address equality is byte equality: ::ffff:1.2.3.4 equals 1.2.3.4.
struct IPAddress {
  std::array<unsigned char, 16> bytes{};

  /// Whether the address is IPv4 (or IPv4-mapped), which a certificate holds in 4 bytes.
  [[nodiscard]] bool isV4() const noexcept;
  /// The bytes a certificate's iPAddress name holds: 4 for IPv4, 16 otherwise.
  [[nodiscard]] std::span<const unsigned char> sanBytes() const noexcept;

  friend bool operator==(const IPAddress&, const IPAddress&) = default;
};

/// The address written in text: dotted decimal without leading zeros, or the IPv6 text form
/// (embedded dotted IPv4 allowed) without a zone. Anything else, 192.168.001.5 and
/// fe80::1%en0 among it, is no IP address.
std::optional<IPAddress> parseIP(std::string_view text);

/// The address of a certificate's iPAddress name: 4 or 16 bytes, nothing for other lengths.
std::optional<IPAddress> ipFromBytes(std::span<const unsigned char> bytes);

/// The default certificate directory: the user's configuration directory joined with
/// "brelin-print-agent". On macOS that directory is $HOME/Library/Application Support; elsewhere
/// it is $XDG_CONFIG_HOME when that is an absolute path (a relative one is ignored, as the XDG
/// base directory rules say), else $HOME/.config. Fails with "$HOME is not defined" when no
/// directory can be had. Nothing is created.
base::Result<std::string> DefaultCertDir();

/// Whether the path, symlinks resolved, names something that is not a directory. False when it
/// is missing, a directory, or cannot be examined.
bool fileExists(const std::string& path);

/// The local CA: loaded with loadCA when newCA is clear and both files exist; otherwise a new
/// P-256 CA, written as the certificate file and then the key file. A pair that fails to load
/// is never replaced.
base::Result<LocalCA> loadOrCreateCA(const std::string& keyPath, const std::string& certPath, bool newCA);

/// The CA key (SEC 1, under any PEM label, any named curve) and certificate (first PEM block
/// of each file). Fails with "invalid CA key pem" / "invalid CA cert pem" when a file holds no
/// PEM block. Nothing else is checked.
base::Result<LocalCA> loadCA(const std::string& keyPath, const std::string& certPath);

/// Writes one "CERTIFICATE" PEM block holding the DER bytes. The file is replaced atomically:
/// a new file gets mode 0600, an existing one keeps its mode.
base::Status writePEMCert(const std::string& path, std::span<const unsigned char> der);

/// Writes the key as one "EC PRIVATE KEY" PEM block (SEC 1, RFC 5915), replaced as
/// writePEMCert does. Nothing is touched when the key cannot be encoded.
base::Status writeECPrivateKey(const std::string& path, EVP_PKEY* key);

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

/// Appends the address unless an equal address is in the list already.
void appendUniqueIP(std::vector<IPAddress>& list, const IPAddress& ip);

/// Makes sure the certificate directory (DefaultCertDir when blank) holds the local CA and a
/// server certificate for localhost, 127.0.0.1, ::1 and the SAN list, issuing the server
/// certificate again when a file is missing or when forced, and the CA only when a CA file is
/// missing. Returns the paths of cert.pem, key.pem and ca.pem.
base::Result<CertPaths> EnsureLocalhostCert(std::string_view dir, const std::vector<std::string>& sans, bool force);

}  // namespace printagent
