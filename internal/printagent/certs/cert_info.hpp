#pragma once

// What a person checking the agent's HTTPS needs to know of a certificate file: whom it names,
// until when it is valid and its fingerprint.

#include "base/error.hpp"

#include <openssl/types.h>

#include <ctime>
#include <string>
#include <vector>

namespace printagent::certs {

/// The facts of one certificate.
struct CertificateInfo {
  std::string commonName;                ///< the subject's CN, empty when it has none
  std::vector<std::string> dnsNames;     ///< the subject alternative DNS names, in order
  std::vector<std::string> ipAddresses;  ///< the subject alternative IP addresses, in text form
  std::time_t notAfter = 0;              ///< the end of its validity
  std::string sha256;                    ///< SHA-256 of its DER bytes: upper-case hex pairs joined by ':'
};

/// The DNS and IP subject alternative names of a certificate, in the order it holds them.
void subjectAltNames(X509* cert, std::vector<std::string>& dnsNames, std::vector<std::string>& ipAddresses);

/// The facts of the first certificate in a PEM file; the read or parse error otherwise.
base::Result<CertificateInfo> readCertificateInfo(const std::string& path);

}  // namespace printagent::certs
