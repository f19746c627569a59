#pragma once

#include "base/error.hpp"
#include "base/openssl_ptr.hpp"
#include "printagent/certs/ip_address.hpp"

#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace printagent::certs {

/// What distinguishes one certificate the agent issues from another.
struct CertProfile {
  std::string_view organization;  ///< the subject's O, before its CN
  std::string_view commonName;
  bool isCA = false;
  std::optional<long> pathLength;  ///< a CA's path length constraint; none leaves the field out
  long validDays = 0;
  std::time_t notAfterLimit = 0;   ///< the latest not-after (the issuer's), 0 for none
  std::vector<int> keyUsageBits;  ///< bit numbers of RFC 5280 section 4.2.1.3
  std::vector<std::string> dnsNames;
  std::vector<IPAddress> ips;
};

/// Builds and signs an X.509 v3 certificate of the profile for the public key: a random
/// serial below 2^128, validity from one reading of the clock (an hour back, the profile's days
/// ahead, but never past the profile's not-after limit), and only the extensions the profile
/// calls for. A CA gets a subject key identifier
/// (RFC 7093 method 1), a server certificate serverAuth and, from its issuer, an authority key
/// identifier. Without an issuer the certificate is self-signed by signerKey; with one,
/// signerKey must be the issuer's key. The digest follows the signer's curve.
base::Result<base::ossl::X509Ptr> issueCertificate(const CertProfile& profile, EVP_PKEY* publicKey, X509* issuer,
                                                   EVP_PKEY* signerKey);

/// The certificate of exactly these DER bytes; trailing bytes are refused.
base::Result<base::ossl::X509Ptr> parseCertificate(std::span<const unsigned char> der);

/// The certificate's DER bytes.
base::Result<std::string> certificateDER(X509* cert);

}  // namespace printagent::certs
