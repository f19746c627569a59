#pragma once

// Whether this computer trusts the local CA, as far as the agent can tell without asking the
// user: the stores that -install-cert writes, each looked at on its own.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace certinstall {

/// How one trust store regards the CA.
struct StoreTrust {
  std::string store;  ///< "system", "login keychain", an NSS database folder
  bool trusted = false;
  std::string detail;  ///< why not, or why it could not be told; empty when trusted
};

/// Whether the CA certificate in the file is a trust anchor of the system's store as OpenSSL
/// reads it (its default file and folder, or SSL_CERT_FILE and SSL_CERT_DIR): the CA verifies
/// against that store alone. Reads the store's files: run it off the io thread.
StoreTrust systemStoreTrust(const std::string& caPath);

/// The CA's standing in each store of this computer: on Linux the system store and the NSS
/// databases that -install-cert writes (the user's and each Firefox profile's); on macOS the
/// keychains, through `security verify-cert`.
boost::asio::awaitable<std::vector<StoreTrust>> caTrust(std::string caPath);

}  // namespace certinstall
