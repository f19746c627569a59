#include "printagent/certs/local_ca.hpp"

#include "base/files.hpp"
#include "printagent/certs/ec_key.hpp"
#include "printagent/certs/pem.hpp"
#include "printagent/certs/x509_builder.hpp"

#include <sys/stat.h>

namespace printagent {
namespace {

constexpr std::string_view kCACommonName = "Brelin Print Agent Local CA";
constexpr long kCAValidDays = 3650;

base::Result<LocalCA> createCA(const std::string& keyPath, const std::string& certPath) {
  ASSIGN_OR_RETURN(auto key, certs::generateP256Key());
  const certs::CertProfile profile{
      .organization = certs::kOrganization,
      .commonName = kCACommonName,
      .isCA = true,
      .pathLength = 0,
      .validDays = kCAValidDays,
      .notAfterLimit = 0,
      .keyUsageBits = {5, 6},  // keyCertSign, cRLSign
      .dnsNames = {},
      .ips = {},
  };
  ASSIGN_OR_RETURN(const auto cert, certs::issueCertificate(profile, key.get(), nullptr, key.get()));
  ASSIGN_OR_RETURN(const std::string der, certs::certificateDER(cert.get()));
  RETURN_IF_ERROR(writePEMCert(certPath, certs::asBytes(der)));
  RETURN_IF_ERROR(writeECPrivateKey(keyPath, key.get()));
  ASSIGN_OR_RETURN(auto parsed, certs::parseCertificate(certs::asBytes(der)));
  return LocalCA{std::move(key), std::move(parsed)};
}

}  // namespace

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

base::Result<LocalCA> loadOrCreateCA(const std::string& keyPath, const std::string& certPath, bool newCA) {
  if (!newCA && fileExists(keyPath) && fileExists(certPath)) {
    return loadCA(keyPath, certPath);
  }
  return createCA(keyPath, certPath);
}

base::Result<LocalCA> loadCA(const std::string& keyPath, const std::string& certPath) {
  ASSIGN_OR_RETURN(auto key, loadCAKey(keyPath));
  ASSIGN_OR_RETURN(auto cert, loadCACert(certPath));
  return LocalCA{std::move(key), std::move(cert)};
}

base::Result<base::ossl::X509Ptr> loadCACert(const std::string& certPath) {
  ASSIGN_OR_RETURN(const std::string certDER, certs::readFirstPEMBlock(certPath, "invalid CA cert pem"));
  return certs::parseCertificate(certs::asBytes(certDER));
}

base::Result<base::ossl::PKeyPtr> loadCAKey(const std::string& keyPath) {
  ASSIGN_OR_RETURN(const std::string keyDER, certs::readFirstPEMBlock(keyPath, "invalid CA key pem"));
  return certs::decodeSEC1Key(certs::asBytes(keyDER));
}

base::Status writePEMCert(const std::string& path, std::span<const unsigned char> der) {
  return base::ReplaceFile(path, certs::encodePEM(certs::kCertLabel, der));
}

base::Status writeECPrivateKey(const std::string& path, EVP_PKEY* key) {
  ASSIGN_OR_RETURN(const std::string der, certs::encodeSEC1Key(key));
  constexpr mode_t kOwnerOnly = 0600;
  return base::ReplaceFile(path, certs::encodePEM(certs::kECKeyLabel, certs::asBytes(der)), kOwnerOnly);
}

}  // namespace printagent
