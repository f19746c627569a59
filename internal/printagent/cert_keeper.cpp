#include "printagent/cert_keeper.hpp"

#include "base/log.hpp"
#include "base/memory.hpp"
#include "httpcore/serve.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

namespace printagent {

std::chrono::seconds certCheckPeriod() {
  constexpr std::chrono::seconds kDay{86400};
  const char* text = std::getenv("PRINT_AGENT_TEST_CERT_CHECK_SECONDS");
  if (text == nullptr) {
    return kDay;
  }
  const std::string_view value(text);
  long long seconds = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (ec != std::errc() || end != value.data() + value.size() || seconds <= 0 || seconds > kDay.count()) {
    return kDay;
  }
  return std::chrono::seconds(seconds);
}

base::Result<std::shared_ptr<boost::asio::ssl::context>> contextFor(const certs::ServerCert& server) {
  std::vector<X509*> chain;
  chain.reserve(server.chain.size());
  for (const base::ossl::X509Ptr& cert : server.chain) {
    chain.push_back(cert.get());
  }
  return httpcore::loadHTTPSContext(server.cert.get(), chain, server.key.get());
}

base::Result<std::unique_ptr<CertKeeper>> CertKeeper::load(CertSettings settings, CertPaths paths,
                                                           const certs::ServerCert& server) {
  ASSIGN_OR_RETURN(auto context, contextFor(server));
  return std::unique_ptr<CertKeeper>(new CertKeeper(std::move(settings), std::move(paths), std::move(context)));
}

CertKeeper::CertKeeper(CertSettings settings, CertPaths paths, std::shared_ptr<boost::asio::ssl::context> context)
    : settings_(std::move(settings)), paths_(std::move(paths)), context_(std::move(context)) {}

CertKeeper::~CertKeeper() {
  if (thread_.joinable()) {
    io_.stop();
    thread_.join();
  }
}

void CertKeeper::startChecks(std::chrono::seconds period) {
  period_ = period;
  wait();
  thread_ = std::thread([this] { io_.run(); });
}

std::shared_ptr<boost::asio::ssl::context> CertKeeper::current() const {
  const std::lock_guard lock(mutex_);
  return context_;
}

// One timer wake-up per period; nothing runs in between.
void CertKeeper::wait() {
  timer_.expires_after(period_);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) {
      return;
    }
    check();
    wait();
  });
}

void CertKeeper::check() {
  CertSettings daily = settings_;
  daily.regen = false;
  const auto outcome =
      refreshCertificates(daily, [](const std::string& message) { base::Logf("[brelin-print] {}", message); });
  if (!outcome) {
    base::Logf("[brelin-print] certificate check failed: {}", outcome.error().message());
    return;
  }
  if (!outcome->serverIssued) {
    return;
  }
  auto context = contextFor(outcome->server);
  // Key generation and certificate work are done: give their memory back.
  base::ReleaseFreeMemory();
  if (!context) {
    base::Logf("[brelin-print] the new server certificate cannot be served: {}", context.error().message());
    return;
  }
  {
    const std::lock_guard lock(mutex_);
    context_ = std::move(*context);
  }
  base::Logf("[brelin-print] new connections get the new server certificate {}", paths_.certPath);
}

}  // namespace printagent
