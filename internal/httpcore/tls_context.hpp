#pragma once

#include "base/error.hpp"

#include <boost/asio/ssl/context.hpp>
#include <openssl/types.h>

#include <span>
#include <string>
#include <vector>

namespace httpcore {

/// The TLS context of the HTTPS server: TLS 1.2 and 1.3 only, the certificate chain read once
/// from the PEM file at certPath (server certificate first) and its private key (SEC 1 or
/// PKCS #8 PEM) from keyPath, checked against each other. With ALPN the server picks the first
/// of alpnProtocols (its order of preference) that the client offers, and carries on without
/// ALPN when the client offers none of them. Errors name the file and OpenSSL's reason.
base::Result<boost::asio::ssl::context> NewServerTLSContext(const std::string& certPath, const std::string& keyPath,
                                                            std::vector<std::string> alpnProtocols);

/// The same context from a certificate, its chain and its private key already in memory, which
/// the caller has read and checked (nothing is read from files).
base::Result<boost::asio::ssl::context> NewServerTLSContext(X509* leaf, std::span<X509* const> chain, EVP_PKEY* key,
                                                            std::vector<std::string> alpnProtocols);

}  // namespace httpcore
