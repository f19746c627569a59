#pragma once

#include "base/error.hpp"
#include "base/openssl_ptr.hpp"

#include <span>
#include <string>

namespace printagent::certs {

/// A new ECDSA key pair on P-256 from OpenSSL's random source.
base::Result<base::ossl::PKeyPtr> generateP256Key();

/// The key of a SEC 1 ECPrivateKey structure (RFC 5915) in DER, on whatever named curve it
/// names. PKCS #8 and PKCS #1 keys, which OpenSSL's decoder would also take, are refused with
/// "x509: failed to parse EC private key: ..." naming the form found.
base::Result<base::ossl::PKeyPtr> decodeSEC1Key(std::span<const unsigned char> der);

/// The key as a SEC 1 ECPrivateKey structure in DER.
base::Result<std::string> encodeSEC1Key(EVP_PKEY* key);

}  // namespace printagent::certs
