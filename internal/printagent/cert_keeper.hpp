#pragma once

#include "base/error.hpp"
#include "printagent/certs/cert_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

namespace printagent {

/// How often a serving agent checks its certificate directory: once a day. The test-only
/// environment variable PRINT_AGENT_TEST_CERT_CHECK_SECONDS (a whole number of seconds above
/// zero) shortens it; it is read here and nowhere else.
std::chrono::seconds certCheckPeriod();

/// The server certificate of an HTTPS agent while it serves: the TLS context that new
/// connections get, and the daily check of the certificate directory (refreshCertificates,
/// never forced). When the check issues the certificate anew, new connections get a context
/// with it, while open connections keep theirs; a failed check is logged and changes nothing.
/// The checks run on a thread of their own, asleep between them, so file work and key
/// generation never hold up an io thread; current() may be called from any thread.
/// The HTTPS context for a checked server certificate: its chain, its key, ALPN with h2 first.
base::Result<std::shared_ptr<boost::asio::ssl::context>> contextFor(const certs::ServerCert& server);

class CertKeeper {
 public:
  /// Makes the context from the server certificate and key that the start-up check loaded
  /// (nothing is read again); fails as HTTPS loading fails. The checks start only with
  /// startChecks.
  static base::Result<std::unique_ptr<CertKeeper>> load(CertSettings settings, CertPaths paths,
                                                        const certs::ServerCert& server);

  ~CertKeeper();
  CertKeeper(const CertKeeper&) = delete;
  CertKeeper& operator=(const CertKeeper&) = delete;

  /// Checks the directory every period from now on.
  void startChecks(std::chrono::seconds period);

  /// The context for a new connection.
  [[nodiscard]] std::shared_ptr<boost::asio::ssl::context> current() const;

 private:
  CertKeeper(CertSettings settings, CertPaths paths, std::shared_ptr<boost::asio::ssl::context> context);
  void wait();
  void check();

  const CertSettings settings_;
  const CertPaths paths_;
  mutable std::mutex mutex_;
  std::shared_ptr<boost::asio::ssl::context> context_;  // guarded by mutex_
  std::chrono::seconds period_{0};
  boost::asio::io_context io_{1};
  boost::asio::steady_timer timer_{io_};
  std::thread thread_;
};

}  // namespace printagent
