#pragma once

// The checks that decide whether the certificate directory's material can go on serving: the
// server certificate against its key, its issuer and the clock, and the local CA against the
// clock.

#include "base/openssl_ptr.hpp"

#include <ctime>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace printagent::certs {

/// How long before its end a server certificate is issued anew.
inline constexpr std::time_t kServerRenewBefore = std::time_t{30} * 86400;
/// How long before its end the local CA is warned about.
inline constexpr std::time_t kCAWarnBefore = std::time_t{90} * 86400;

/// A certificate time as seconds since the epoch; nothing when it cannot be read.
std::optional<std::time_t> timeOf(const ASN1_TIME* time);

/// The local date of a time, as YYYY-MM-DD.
std::string localDate(std::time_t time);

/// The server certificate, the rest of its chain and its private key, in memory: what the
/// HTTPS server serves with.
struct ServerCert {
  base::ossl::X509Ptr cert;
  std::vector<base::ossl::X509Ptr> chain;
  base::ossl::PKeyPtr key;
};

/// The server certificate at certPath with the key at keyPath, read once, when they can serve
/// as they are; otherwise why not, in the words of a log line ("server certificate expires in
/// 12 days"). They cannot when either file is missing, unreadable (a link or no regular file of
/// the user's included) or holds no certificate or private key as the HTTPS server reads them,
/// when the key is not the certificate's, when the CA did not issue it, when it is not valid
/// yet, or when it ends within 30 days, unless it already ends with the CA, which a new one
/// could not outlast.
std::variant<ServerCert, std::string> checkServerCert(const std::string& certPath, const std::string& keyPath,
                                                      X509* ca, std::time_t now);

/// Whether the CA issued the certificate: the issuer names the CA, and the certificate's
/// authority key identifier names the CA's key, or, where either has no identifier, the CA's
/// key verifies the signature.
bool issuedBy(X509* cert, X509* ca);

}  // namespace printagent::certs
