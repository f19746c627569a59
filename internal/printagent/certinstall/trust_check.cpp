#include "printagent/certinstall/trust_check.hpp"

#include "base/files.hpp"
#include "base/openssl_ptr.hpp"
#include "base/process.hpp"
#include "printagent/certinstall/certinstall_linux.hpp"
#include "printagent/certinstall/nss.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/pem.h>

#include <filesystem>

namespace certinstall {
namespace asio = boost::asio;

namespace {

using StorePtr = base::ossl::Ptr<X509_STORE, &X509_STORE_free>;
using StoreCtxPtr = base::ossl::Ptr<X509_STORE_CTX, &X509_STORE_CTX_free>;

// The base64 of the first PEM block, without line breaks, to compare certificates as text.
[[maybe_unused]] std::string pemBody(std::string_view text) {
  const auto begin = text.find("-----BEGIN CERTIFICATE-----");
  const auto end = text.find("-----END CERTIFICATE-----");
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) {
    return {};
  }
  std::string body;
  for (const char c : text.substr(begin + 27, end - begin - 27)) {
    if (c != '\n' && c != '\r' && c != ' ') {
      body.push_back(c);
    }
  }
  return body;
}

StoreTrust notTrusted(std::string detail) { return {.store = "system", .trusted = false, .detail = std::move(detail)}; }

}  // namespace

StoreTrust systemStoreTrust(const std::string& caPath) {
  auto pem = base::ReadFile(caPath);
  if (!pem) {
    return notTrusted(fmt::format("cannot tell: {}", pem.error().message()));
  }
  const base::ossl::BioPtr bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  const base::ossl::X509Ptr ca(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  const StorePtr store(X509_STORE_new());
  const StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ca || !store || !ctx || X509_STORE_set_default_paths(store.get()) != 1 ||
      X509_STORE_CTX_init(ctx.get(), store.get(), ca.get(), nullptr) != 1) {
    ERR_clear_error();
    return notTrusted(fmt::format("cannot tell: {} holds no certificate OpenSSL reads", caPath));
  }
  const bool trusted = X509_verify_cert(ctx.get()) == 1;
  const int error = X509_STORE_CTX_get_error(ctx.get());
  ERR_clear_error();
  if (trusted) {
    return {.store = "system", .trusted = true, .detail = {}};
  }
  return notTrusted(X509_verify_cert_error_string(error));
}

asio::awaitable<std::vector<StoreTrust>> caTrust(std::string caPath) {
#if defined(__APPLE__)
  // verify-cert asks the keychains' trust settings: exit 0 when the CA is trusted for SSL.
  const base::CommandResult run =
      co_await base::RunCommand("security", {"verify-cert", "-c", caPath, "-p", "ssl", "-L", "-q"}, {},
                                base::Capture::kStdoutAndStderr);
  StoreTrust keychains{.store = "keychains", .trusted = run.status.has_value(), .detail = {}};
  if (!run.status) {
    keychains.detail = run.output.empty() ? run.status.error().message() : run.output;
  }
  co_return std::vector<StoreTrust>{std::move(keychains)};
#else
  // Reading the system bundle parses every anchor in it: a thread of its own does that, and
  // the answer comes back to the requesting coroutine on its own executor.
  static asio::thread_pool readers(1);
  // Named, not a temporary of the co_await expression: g++ 12 destroys such temporaries twice.
  auto readOnPool = [path = caPath](auto handler) {
    asio::post(readers, [path, handler = std::move(handler)]() mutable {
      StoreTrust trust = systemStoreTrust(path);
      const auto executor = asio::get_associated_executor(handler);
      asio::post(executor, [handler = std::move(handler), trust = std::move(trust)]() mutable {
        std::move(handler)(std::move(trust));
      });
    });
  };
  StoreTrust system =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(StoreTrust)>(readOnPool, asio::use_awaitable);
  std::vector<StoreTrust> stores{std::move(system)};

  // The NSS databases -install-cert writes: the user's (Chrome, Chromium) and each Firefox
  // profile's. The CA counts as there when the database holds it, byte for byte, under its
  // nickname.
  const LinuxTrustTargets targets = linuxTrustTargets();
  std::vector<std::string> databases;
  if (!targets.nssDir.empty() && std::filesystem::exists(std::filesystem::path(targets.nssDir) / "cert9.db")) {
    databases.push_back(targets.nssDir);
  }
  databases.insert(databases.end(), targets.firefoxProfiles.begin(), targets.firefoxProfiles.end());
  const auto pem = base::ReadFile(caPath);
  for (const std::string& dir : databases) {
    StoreTrust store{.store = dir, .trusted = false, .detail = {}};
    if (!targets.certutil) {
      store.detail = "cannot tell: certutil is not installed";
    } else {
      // Named first: g++ 12 mishandles an initializer list inside a co_await expression.
      std::vector<std::string> args{"-L", "-d", "sql:" + dir, "-n", std::string(kNSSNickname), "-a"};
      const base::CommandResult listed =
          co_await base::RunCommand("certutil", std::move(args), {}, base::Capture::kStdout);
      store.trusted = listed.status.has_value() && pem && pemBody(listed.output) == pemBody(*pem);
      if (!store.trusted) {
        store.detail = listed.status ? "another certificate under the agent's name" : "not installed";
      }
    }
    stores.push_back(std::move(store));
  }
  co_return stores;
#endif
}

}  // namespace certinstall
