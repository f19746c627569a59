#pragma once

#include "base/error.hpp"
#include "httpcore/service.hpp"

#include <string>

namespace httpcore {

/// Listens on plain TCP at "host:port" and serves HTTP/1.x with the service until serving
/// fails; returns that failure. Runs on the calling thread: one io thread for every
/// connection. Memory freed by a busy stretch is given back once the server has been quiet.
[[nodiscard]] base::Status ListenAndServe(const std::string& address, const Service& service);

/// Listens on TCP at "host:port" and serves HTTPS (HTTP/2 and HTTP/1.1 through ALPN) with the
/// certificate chain and key from the two PEM files, read once; returns the failure that ends
/// serving, or the listening or loading failure at once.
[[nodiscard]] base::Status ListenAndServeTLS(const std::string& address, const std::string& certFile,
                                             const std::string& keyFile, const Service& service);

}  // namespace httpcore
