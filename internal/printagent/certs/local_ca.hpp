#pragma once

#include "base/error.hpp"
#include "base/openssl_ptr.hpp"

#include <span>
#include <string>
#include <string_view>

namespace printagent {

/// The local certificate authority: its private key and its parsed certificate.
struct LocalCA {
  base::ossl::PKeyPtr key;
  base::ossl::X509Ptr cert;
};

/// Whether the path, symlinks resolved, names something that is not a directory. False when it
/// is missing, a directory, or cannot be examined.
bool fileExists(const std::string& path);

/// The local CA: loaded with loadCA when newCA is clear and both files exist; otherwise a new
/// P-256 CA, written as the certificate file and then the key file. A pair that fails to load
/// is never replaced.
base::Result<LocalCA> loadOrCreateCA(const std::string& keyPath, const std::string& certPath, bool newCA);

/// The CA key (loadCAKey) and certificate (loadCACert), the key first. Nothing else is checked.
base::Result<LocalCA> loadCA(const std::string& keyPath, const std::string& certPath);

/// The CA certificate: the first PEM block of the file. Fails with "invalid CA cert pem" when
/// the file holds none.
base::Result<base::ossl::X509Ptr> loadCACert(const std::string& certPath);

/// The CA key: SEC 1 in the first PEM block of the file, under any label, on any named curve.
/// Fails with "invalid CA key pem" when the file holds no PEM block.
base::Result<base::ossl::PKeyPtr> loadCAKey(const std::string& keyPath);

/// Writes one "CERTIFICATE" PEM block holding the DER bytes. The file is replaced atomically,
/// never through a link: a new file gets mode 0600, an existing one keeps its mode.
base::Status writePEMCert(const std::string& path, std::span<const unsigned char> der);

/// Writes the key as one "EC PRIVATE KEY" PEM block (SEC 1, RFC 5915), replaced as
/// writePEMCert does but always with mode 0600. Nothing is touched when the key cannot be
/// encoded.
base::Status writeECPrivateKey(const std::string& path, EVP_PKEY* key);

namespace certs {

/// The organization in the subject of every certificate the agent issues.
inline constexpr std::string_view kOrganization = "Brelin";

}  // namespace certs
}  // namespace printagent
