#include "printagent/certs/cert_check.hpp"

#include "base/files.hpp"

#include <fmt/format.h>
#include <openssl/pem.h>

#include <cerrno>
#include <filesystem>
#include <variant>

namespace printagent::certs {
namespace {

std::string fileName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// The file's bytes in a memory BIO, or why it has none: "cert.pem is missing", "cert.pem
// cannot be read: open PATH: reason".
std::variant<base::ossl::BioPtr, std::string> openFile(const std::string& path) {
  const std::string name = fileName(path);
  auto contents = base::ReadFile(path);
  if (!contents) {
    if (contents.error().cause() == boost::system::errc::no_such_file_or_directory) {
      return fmt::format("{} is missing", name);
    }
    return fmt::format("{} cannot be read: {}", name, contents.error().message());
  }
  base::ossl::BioPtr owned(BIO_new(BIO_s_mem()));
  if (!owned || BIO_write(owned.get(), contents->data(), static_cast<int>(contents->size())) !=
                    static_cast<int>(contents->size())) {
    return fmt::format("{} cannot be read: out of memory", name);
  }
  return owned;
}

// A key file with a passphrase counts as damaged instead of prompting on the terminal.
int noPassphrase(char*, int, int, void*) { return 0; }

}  // namespace

std::optional<std::time_t> timeOf(const ASN1_TIME* time) {
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) {
    return std::nullopt;
  }
  return ::timegm(&tm);
}

std::string localDate(std::time_t time) {
  std::tm tm{};
  ::localtime_r(&time, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::optional<std::string> serverCertProblem(const std::string& certPath, const std::string& keyPath, X509* ca,
                                             std::time_t now) {
  // The files as the HTTPS server reads them: the first CERTIFICATE block, any private key.
  auto certFile = openFile(certPath);
  if (auto* why = std::get_if<std::string>(&certFile)) {
    return *why;
  }
  const base::ossl::X509Ptr cert(
      PEM_read_bio_X509(std::get<base::ossl::BioPtr>(certFile).get(), nullptr, nullptr, nullptr));
  auto keyFile = openFile(keyPath);
  ERR_clear_error();
  if (!cert) {
    return fileName(certPath) + " is damaged";
  }
  if (auto* why = std::get_if<std::string>(&keyFile)) {
    return *why;
  }
  const base::ossl::PKeyPtr key(
      PEM_read_bio_PrivateKey(std::get<base::ossl::BioPtr>(keyFile).get(), nullptr, &noPassphrase, nullptr));
  ERR_clear_error();
  if (!key) {
    return fileName(keyPath) + " is damaged";
  }
  if (EVP_PKEY_eq(key.get(), X509_get0_pubkey(cert.get())) != 1) {
    ERR_clear_error();
    return "key.pem does not hold the server certificate's key";
  }
  EVP_PKEY* caKey = X509_get0_pubkey(ca);
  if (X509_NAME_cmp(X509_get_issuer_name(cert.get()), X509_get_subject_name(ca)) != 0 || caKey == nullptr ||
      X509_verify(cert.get(), caKey) != 1) {
    ERR_clear_error();
    return "server certificate was not issued by the local CA in ca.pem";
  }
  const auto notBefore = timeOf(X509_get0_notBefore(cert.get()));
  const auto notAfter = timeOf(X509_get0_notAfter(cert.get()));
  if (!notBefore || !notAfter) {
    return fileName(certPath) + " is damaged";
  }
  if (*notBefore > now) {
    return fmt::format("server certificate is not valid before {}", localDate(*notBefore));
  }
  if (*notAfter <= now) {
    return fmt::format("server certificate expired on {}", localDate(*notAfter));
  }
  const auto caNotAfter = timeOf(X509_get0_notAfter(ca));
  if (*notAfter - now <= kServerRenewBefore && !(caNotAfter && *notAfter >= *caNotAfter)) {
    const std::time_t days = (*notAfter - now) / 86400;
    return days == 0 ? std::string("server certificate expires within a day")
                     : fmt::format("server certificate expires in {} day{}", days, days == 1 ? "" : "s");
  }
  return std::nullopt;
}

}  // namespace printagent::certs
