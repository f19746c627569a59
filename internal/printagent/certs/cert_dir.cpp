#include "printagent/certs/cert_dir.hpp"

#include "base/files.hpp"
#include "base/strings.hpp"
#include "printagent/certs/cert_check.hpp"
#include "printagent/certs/ec_key.hpp"
#include "printagent/certs/ip_address.hpp"
#include "printagent/certs/lan_addresses.hpp"
#include "printagent/certs/local_ca.hpp"
#include "printagent/certs/pem.hpp"
#include "printagent/certs/x509_builder.hpp"

#include <fmt/format.h>
#include <openssl/err.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <utility>

namespace printagent {
namespace {

constexpr std::string_view kCertDirName = "brelin-print-agent";
constexpr mode_t kCertDirMode = 0700;
constexpr std::string_view kServerCommonName = "Brelin Print Agent";
constexpr long kServerValidDays = 825;

// Joins two paths with one separator and cleans the result lexically (doubled separators, "."
// and ".." elements), as the certificate directory and its file names are formed.
std::string joinPath(std::string_view dir, std::string_view name) {
  namespace fs = std::filesystem;
  std::string joined = (fs::path(dir) / fs::path(name)).lexically_normal().string();
  while (joined.size() > 1 && joined.back() == '/') {
    joined.pop_back();
  }
  return joined;
}

// The server certificate's names: localhost, 127.0.0.1 and ::1, then the list's entries,
// each address and name once.
void collectServerNames(const std::vector<std::string>& sans, std::vector<std::string>& dnsNames,
                        std::vector<IPAddress>& ips) {
  dnsNames = {"localhost"};
  ips = {*parseIP("127.0.0.1"), *parseIP("::1")};
  for (const std::string& entry : sans) {
    const std::string_view trimmed = base::TrimSpace(entry);
    if (trimmed.empty()) {
      continue;
    }
    if (auto ip = parseIP(trimmed)) {
      appendUniqueIP(ips, *ip);
    } else {
      appendUniqueString(dnsNames, trimmed);
    }
  }
}

// A new server key and certificate for the names, issued by the CA until at most the CA's own
// end, and written as cert.pem and then key.pem, each replaced atomically: a crash between the
// two leaves a pair that does not belong together, which the next start issues anew.
base::Status issueServerCertificate(const CertPaths& paths, const std::vector<std::string>& sans, const LocalCA& ca) {
  ASSIGN_OR_RETURN(auto key, certs::generateP256Key());
  certs::CertProfile profile{
      .organization = certs::kOrganization,
      .commonName = kServerCommonName,
      .isCA = false,
      .pathLength = std::nullopt,
      .validDays = kServerValidDays,
      .notAfterLimit = certs::timeOf(X509_get0_notAfter(ca.cert.get())).value_or(0),
      .keyUsageBits = {0, 2},  // digitalSignature, keyEncipherment
      .dnsNames = {},
      .ips = {},
  };
  collectServerNames(sans, profile.dnsNames, profile.ips);
  ASSIGN_OR_RETURN(const auto cert, certs::issueCertificate(profile, key.get(), ca.cert.get(), ca.key.get()));
  ASSIGN_OR_RETURN(const std::string der, certs::certificateDER(cert.get()));
  RETURN_IF_ERROR(writePEMCert(paths.certPath, certs::asBytes(der)));
  return writeECPrivateKey(paths.keyPath, key.get());
}

// The bound address when it is not one of the names every server certificate holds.
std::optional<std::string> addedBoundAddress(std::string_view bindHost) {
  std::optional<std::string> address = boundAddress(bindHost);
  if (address) {
    const IPAddress ip = *parseIP(*address);
    if (ip == *parseIP("127.0.0.1") || ip == *parseIP("::1")) {
      return std::nullopt;
    }
  }
  return address;
}

constexpr std::string_view kRedoTrust =
    "run -install-cert again and install the new CA profile on every iPad (from /setup)";

// The local CA of the directory: loaded, or made anew when a CA file is missing or the CA has
// expired; the second member tells whether it is new. A CA that ends within 90 days is warned
// about.
base::Result<std::pair<LocalCA, bool>> currentCA(const std::string& certDir, const std::string& keyPath,
                                                 const std::string& certPath, std::time_t now,
                                                 const CertNotice& notice) {
  const bool haveCert = fileExists(certPath);
  const bool haveKey = fileExists(keyPath);
  if (!haveCert || !haveKey) {
    if (haveCert || haveKey) {
      notice(fmt::format("{} is missing: made a new local CA; {}", haveCert ? "ca-key.pem" : "ca.pem", kRedoTrust));
    }
    ASSIGN_OR_RETURN(LocalCA ca, loadOrCreateCA(keyPath, certPath, true));
    return std::pair{std::move(ca), true};
  }
  ASSIGN_OR_RETURN(LocalCA ca, loadCA(keyPath, certPath));
  const std::optional<std::time_t> notAfter = certs::timeOf(X509_get0_notAfter(ca.cert.get()));
  if (notAfter && *notAfter <= now) {
    notice(fmt::format("the local CA expired on {}: made a new one; {}", certs::localDate(*notAfter), kRedoTrust));
    ASSIGN_OR_RETURN(LocalCA fresh, loadOrCreateCA(keyPath, certPath, true));
    return std::pair{std::move(fresh), true};
  }
  if (notAfter && *notAfter - now <= certs::kCAWarnBefore) {
    const std::time_t days = (*notAfter - now) / 86400;
    notice(fmt::format(
        "warning: the local CA expires on {} (in {} day{}); the agent then makes a new one, and -install-cert and "
        "the iPad CA profile must be done again. To do it now: delete ca.pem and ca-key.pem in {}, restart the "
        "agent, then {}",
        certs::localDate(*notAfter), days, days == 1 ? "" : "s", certDir, kRedoTrust));
  }
  return std::pair{std::move(ca), false};
}

}  // namespace

base::Result<std::string> DefaultCertDir() {
  const char* home = std::getenv("HOME");
  const bool haveHome = home != nullptr && *home != '\0';
#ifdef __APPLE__
  if (!haveHome) {
    return base::Error("$HOME is not defined");
  }
  const std::string configDir = joinPath(home, "Library/Application Support");
#else
  std::string configDir;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
    configDir = xdg;
  } else if (haveHome) {
    configDir = joinPath(home, ".config");
  } else {
    return base::Error("$HOME is not defined");
  }
#endif
  return base::Result<std::string>(boost::system::in_place_value, joinPath(configDir, kCertDirName));
}

std::vector<std::string> parseSANList(std::string_view text) {
  std::vector<std::string> names;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = base::TrimSpace(text.substr(0, comma));
    if (!piece.empty()) {
      names.emplace_back(piece);
    }
    if (comma == std::string_view::npos) {
      return names;
    }
    text.remove_prefix(comma + 1);
  }
}

std::vector<std::string> BuildTLSSANs(std::string_view bindHost, std::string_view extraSANs) {
  std::vector<std::string> sans = parseSANList(extraSANs);
  if (bindsAllInterfaces(bindHost)) {
    for (std::string& address : LocalIPv4SANs()) {
      sans.push_back(std::move(address));
    }
  } else if (auto address = addedBoundAddress(bindHost)) {
    sans.push_back(std::move(*address));
  }
  return sans;
}

bool comparesSANs(std::string_view bindHost) {
  return bindsAllInterfaces(bindHost) || addedBoundAddress(bindHost).has_value();
}

bool CertMissingSANs(const std::string& certPath, const std::vector<std::string>& sans) {
  if (!fileExists(certPath)) {
    return false;
  }
  auto file = base::ReadFile(certPath);
  if (!file) {
    return false;
  }
  const auto der = certs::firstPEMBlock(*file);
  if (!der) {
    return true;
  }
  auto cert = certs::parseCertificate(certs::asBytes(*der));
  if (!cert) {
    return true;
  }

  std::vector<std::string_view> dnsNames;
  std::vector<IPAddress> ips;
  const base::ossl::GeneralNamesPtr names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert->get(), NID_subject_alt_name, nullptr, nullptr)));
  ERR_clear_error();
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type == GEN_DNS) {
      const ASN1_STRING* dns = name->d.dNSName;
      dnsNames.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                            static_cast<std::size_t>(ASN1_STRING_length(dns)));
    } else if (name->type == GEN_IPADD) {
      const ASN1_STRING* octets = name->d.iPAddress;
      if (auto ip = ipFromBytes({ASN1_STRING_get0_data(octets), static_cast<std::size_t>(ASN1_STRING_length(octets))})) {
        ips.push_back(*ip);
      }
    }
  }

  for (const std::string& entry : sans) {
    const std::string_view wanted = base::TrimSpace(entry);
    if (wanted.empty()) {
      continue;
    }
    const auto ip = parseIP(wanted);
    const bool present = ip ? std::find(ips.begin(), ips.end(), *ip) != ips.end()
                            : std::find(dnsNames.begin(), dnsNames.end(), wanted) != dnsNames.end();
    if (!present) {
      return true;
    }
  }
  return false;
}

base::Result<CertOutcome> ensureCertificates(std::string_view dir, const std::vector<std::string>& sans, bool force,
                                             const CertNotice& notice) {
  std::string certDir(dir);
  if (base::TrimSpace(dir).empty()) {
    ASSIGN_OR_RETURN(certDir, DefaultCertDir());
  }
  RETURN_IF_ERROR(base::MakeDirectories(certDir, kCertDirMode));
  CertOutcome outcome;
  CertPaths& paths = outcome.paths;
  paths = {joinPath(certDir, "cert.pem"), joinPath(certDir, "key.pem"), joinPath(certDir, "ca.pem")};
  const std::string caKeyPath = joinPath(certDir, "ca-key.pem");

  const std::time_t now = std::time(nullptr);
  ASSIGN_OR_RETURN(const auto current, currentCA(certDir, caKeyPath, paths.caPath, now, notice));
  const auto& [ca, newCA] = current;
  if (!newCA && !force) {
    const std::optional<std::string> problem =
        certs::serverCertProblem(paths.certPath, paths.keyPath, ca.cert.get(), now);
    if (!problem) {
      return outcome;
    }
    notice(*problem + "; issued anew");
  }
  RETURN_IF_ERROR(issueServerCertificate(paths, sans, ca));
  outcome.serverIssued = true;
  return outcome;
}

base::Result<CertPaths> EnsureLocalhostCert(std::string_view dir, const std::vector<std::string>& sans, bool force) {
  ASSIGN_OR_RETURN(CertOutcome outcome, ensureCertificates(dir, sans, force, [](const std::string&) {}));
  return outcome.paths;
}

base::Result<CertOutcome> refreshCertificates(const CertSettings& settings, const CertNotice& notice) {
  const std::vector<std::string> sans = BuildTLSSANs(settings.bindHost, settings.extraSANs);
  bool force = settings.regen;
  if (!force && comparesSANs(settings.bindHost)) {
    std::string dir = settings.dir;
    if (base::TrimSpace(dir).empty()) {
      ASSIGN_OR_RETURN(dir, DefaultCertDir());
    }
    force = CertMissingSANs(joinPath(dir, "cert.pem"), sans);
    if (force) {
      notice("LAN IP changed, regenerating server TLS cert");
    }
  }
  return ensureCertificates(settings.dir, sans, force, notice);
}

}  // namespace printagent
