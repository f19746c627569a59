#include "printagent/certs/cert_check.hpp"

#include "base/files.hpp"
#include "printagent/certs/pem.hpp"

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
  auto contents = base::readOwnFile(path, kMaxPEMFileBytes);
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

bool issuedBy(X509* cert, X509* ca) {
  // RFC 5280 4.2.1.1: a certificate of this CA names the CA's subject key identifier; one of
  // another CA, even under the same name, names another key. X509_check_issued compares the
  // names and the identifiers without the cost of a signature check.
  const bool named = X509_check_issued(ca, cert) == X509_V_OK;
  bool issued = named;
  if (named && (X509_get0_authority_key_id(cert) == nullptr || X509_get0_subject_key_id(ca) == nullptr)) {
    EVP_PKEY* caKey = X509_get0_pubkey(ca);
    issued = caKey != nullptr && X509_verify(cert, caKey) == 1;
  }
  ERR_clear_error();
  return issued;
}

std::variant<ServerCert, std::string> checkServerCert(const std::string& certPath, const std::string& keyPath,
                                                      X509* ca, std::time_t now) {
  // The files as the HTTPS server reads them: the first CERTIFICATE block, then the chain; any
  // private key.
  auto certFile = openFile(certPath);
  if (auto* why = std::get_if<std::string>(&certFile)) {
    return *why;
  }
  BIO* certBio = std::get<base::ossl::BioPtr>(certFile).get();
  ServerCert loaded;
  loaded.cert.reset(PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr));
  if (!loaded.cert) {
    ERR_clear_error();
    return fileName(certPath) + " is damaged";
  }
  while (base::ossl::X509Ptr next{PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr)}) {
    loaded.chain.push_back(std::move(next));
  }
  ERR_clear_error();
  auto keyFile = openFile(keyPath);
  if (auto* why = std::get_if<std::string>(&keyFile)) {
    return *why;
  }
  loaded.key.reset(
      PEM_read_bio_PrivateKey(std::get<base::ossl::BioPtr>(keyFile).get(), nullptr, &noPassphrase, nullptr));
  ERR_clear_error();
  if (!loaded.key) {
    return fileName(keyPath) + " is damaged";
  }
  X509* cert = loaded.cert.get();
  if (EVP_PKEY_eq(loaded.key.get(), X509_get0_pubkey(cert)) != 1) {
    ERR_clear_error();
    return "key.pem does not hold the server certificate's key";
  }
  if (!issuedBy(cert, ca)) {
    return "server certificate was not issued by the local CA in ca.pem";
  }
  const auto notBefore = timeOf(X509_get0_notBefore(cert));
  const auto notAfter = timeOf(X509_get0_notAfter(cert));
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
  return loaded;
}

}  // namespace printagent::certs
