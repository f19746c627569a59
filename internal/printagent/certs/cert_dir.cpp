/*
 * Brings the certificate directory to a state the HTTPS server can start from: a guarded
 * directory, a local CA that has not expired, and a server certificate that this CA issued. The
 * work runs through preparedCertDir and then ensureIn; refreshCertificates puts its comparison of
 * names between the two, which can turn the force flag on but never off. ensureIn settles the CA
 * first, because a new CA makes an existing server certificate useless, and then returns the pair
 * on disk or issues another. Nothing is remembered between calls except the files, so a later call
 * judges them afresh. Errors travel back through base::Result, while the notice carries messages
 * and decides nothing.
 */
#include "printagent/certs/cert_dir.hpp"

#include "base/files.hpp"
#include "base/strings.hpp"
#include "printagent/certs/cert_check.hpp"
#include "printagent/certs/dir_guard.hpp"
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
// guardCertDirectory refuses a directory that its group or others can write to, so a looser mode
// with those bits would be refused right after creation.
constexpr mode_t kCertDirMode = 0700;
constexpr std::string_view kServerCommonName = "Brelin Print Agent";
// The longest validity; a certificate issued near the CA's end gets less, through notAfterLimit in
// issueServerCertificate.
constexpr long kServerValidDays = 825;

// Joins two paths with one separator and cleans the result lexically (doubled separators, "."
// and ".." elements), as the certificate directory and its file names are formed.
std::string joinPath(std::string_view dir, std::string_view name) {
  namespace fs = std::filesystem;
  // The cleaning works on the text alone and never looks at the disk: "/home//cashier/./tmp/.."
  // joined with ".config" becomes "/home/cashier/.config" whether or not tmp exists.
  std::string joined = (fs::path(dir) / fs::path(name)).lexically_normal().string();
  // Normalizing keeps a trailing separator, so "/a/b/" is cut to "/a/b" here; the size test keeps
  // the root "/" from becoming empty.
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
  // These literals always parse, so the results are dereferenced unchecked. Both lists are
  // assigned, which drops whatever the caller had in them.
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
base::Result<certs::ServerCert> issueServerCertificate(const CertPaths& paths, const std::vector<std::string>& sans,
                                                       const LocalCA& ca) {
  ASSIGN_OR_RETURN(auto key, certs::generateP256Key());
  // The CA's end is passed as the limit because a certificate that outlasts its issuer is of no
  // use: with 200 days left in the CA, the new certificate gets about 200 days instead of 825.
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
  ASSIGN_OR_RETURN(auto cert, certs::issueCertificate(profile, key.get(), ca.cert.get(), ca.key.get()));
  ASSIGN_OR_RETURN(const std::string der, certs::certificateDER(cert.get()));
  // Key, certificate and DER are all complete in memory by now, so a failure in making them leaves
  // the old pair on disk untouched.
  RETURN_IF_ERROR(writePEMCert(paths.certPath, certs::asBytes(der)));
  RETURN_IF_ERROR(writeECPrivateKey(paths.keyPath, key.get()));
  // The chain is empty because the local CA signs the server certificate directly, with no
  // intermediate between them.
  return certs::ServerCert{.cert = std::move(cert), .chain = {}, .key = std::move(key)};
}

// The bound address when it is not one of the names every server certificate holds.
std::optional<std::string> addedBoundAddress(std::string_view bindHost) {
  std::optional<std::string> address = boundAddress(bindHost);
  if (address) {
    // The dereference relies on boundAddress returning nothing but text that parseIP accepts.
    const IPAddress ip = *parseIP(*address);
    // Parsed addresses are compared, not their text, so the spelling of a loopback address does
    // not matter.
    if (ip == *parseIP("127.0.0.1") || ip == *parseIP("::1")) {
      return std::nullopt;
    }
  }
  return address;
}

constexpr std::string_view kRedoTrust =
    "run -install-cert again and install the new CA profile on every iPad (from /setup)";

// The local CA of the directory: its certificate loaded (the key is read when it must sign),
// or the CA made anew when a CA file is missing or the CA has expired. A CA that ends within
// 90 days is warned about.
struct CurrentCA {
  LocalCA ca;  // the key only when the CA is new
  // Makes ensureIn skip the check of the server certificate, which a new CA cannot have issued.
  bool isNew = false;
};

base::Result<CurrentCA> currentCA(const std::string& certDir, const std::string& keyPath, const std::string& certPath,
                                  std::time_t now, const CertNotice& notice) {
  const bool haveCert = fileExists(certPath);
  const bool haveKey = fileExists(keyPath);
  if (!haveCert || !haveKey) {
    // Exactly one file present means that an existing CA was damaged, and devices that trust it
    // must be set up again, so it is reported. With both missing it is a first start, which stays
    // silent.
    if (haveCert || haveKey) {
      notice(fmt::format("{} is missing: made a new local CA; {}", haveCert ? "ca-key.pem" : "ca.pem", kRedoTrust));
    }
    ASSIGN_OR_RETURN(LocalCA ca, loadOrCreateCA(keyPath, certPath, true));
    return CurrentCA{std::move(ca), true};
  }
  ASSIGN_OR_RETURN(base::ossl::X509Ptr cert, loadCACert(certPath));
  const std::optional<std::time_t> notAfter = certs::timeOf(X509_get0_notAfter(cert.get()));
  // A CA whose end is this very second counts as expired. An end that cannot be read counts
  // neither as expired nor as near, so such a CA stays in use without a warning.
  if (notAfter && *notAfter <= now) {
    notice(fmt::format("the local CA expired on {}: made a new one; {}", certs::localDate(*notAfter), kRedoTrust));
    ASSIGN_OR_RETURN(LocalCA fresh, loadOrCreateCA(keyPath, certPath, true));
    return CurrentCA{std::move(fresh), true};
  }
  if (notAfter && *notAfter - now <= certs::kCAWarnBefore) {
    // Whole days, rounded down: 36 hours left gives "in 1 day", and less than 24 hours gives "in 0
    // days".
    const std::time_t days = (*notAfter - now) / 86400;
    notice(fmt::format(
        "warning: the local CA expires on {} (in {} day{}); the agent then makes a new one, and -install-cert and "
        "the iPad CA profile must be done again. To do it now: delete ca.pem and ca-key.pem in {}, restart the "
        "agent, then {}",
        certs::localDate(*notAfter), days, days == 1 ? "" : "s", certDir, kRedoTrust));
  }
  // The null key tells ensureIn to load it from ca-key.pem if it comes to signing.
  return CurrentCA{LocalCA{nullptr, std::move(cert)}, false};
}

// The certificate directory, made when missing (mode 0700) and guarded: DefaultCertDir when
// blank.
base::Result<std::string> preparedCertDir(std::string_view dir, const CertNotice& notice) {
  std::string certDir(dir);
  // Trimming serves the blank test alone; a directory that is not blank is used exactly as given,
  // spaces included.
  if (base::TrimSpace(dir).empty()) {
    ASSIGN_OR_RETURN(certDir, DefaultCertDir());
  }
  // Creation comes before the guard, which starts with a stat of the directory and fails when
  // there is none.
  RETURN_IF_ERROR(base::MakeDirectories(certDir, kCertDirMode));
  const std::string files[] = {joinPath(certDir, "cert.pem"), joinPath(certDir, "key.pem"),
                               joinPath(certDir, "ca.pem"), joinPath(certDir, "ca-key.pem")};
  RETURN_IF_ERROR(certs::guardCertDirectory(certDir, files, notice));
  return base::Result<std::string>(boost::system::in_place_value, std::move(certDir));
}

// ensureCertificates in a prepared directory.
base::Result<CertOutcome> ensureIn(const std::string& certDir, const std::vector<std::string>& sans, bool force,
                                   const CertNotice& notice) {
  CertOutcome outcome;
  // A reference into the outcome, so the paths filled in here are part of what both returns hand
  // back.
  CertPaths& paths = outcome.paths;
  paths = {joinPath(certDir, "cert.pem"), joinPath(certDir, "key.pem"), joinPath(certDir, "ca.pem")};
  const std::string caKeyPath = joinPath(certDir, "ca-key.pem");

  // The clock is read once, so the CA and the server certificate are judged at the same moment.
  const std::time_t now = std::time(nullptr);
  ASSIGN_OR_RETURN(CurrentCA current, currentCA(certDir, caKeyPath, paths.caPath, now, notice));
  LocalCA& ca = current.ca;
  std::optional<std::string> problem;
  // When the check is skipped, problem stays empty and no reason is announced below: the new CA or
  // the caller that forced the issue has its own message.
  if (!current.isNew && !force) {
    auto checked = certs::checkServerCert(paths.certPath, paths.keyPath, ca.cert.get(), now);
    if (auto* loaded = std::get_if<certs::ServerCert>(&checked)) {
      // serverIssued stays false here, which tells the caller that the files on disk were not
      // changed.
      outcome.server = std::move(*loaded);
      return outcome;
    }
    problem = std::move(std::get<std::string>(checked));
  }
  // The CA key is read only now that it must sign; a key that cannot be read stops the issuing
  // before it is announced.
  if (!ca.key) {
    ASSIGN_OR_RETURN(ca.key, loadCAKey(caKeyPath));
  }
  if (problem) {
    notice(*problem + "; issued anew");
  }
  ASSIGN_OR_RETURN(outcome.server, issueServerCertificate(paths, sans, ca));
  outcome.serverIssued = true;
  return outcome;
}

}  // namespace

base::Result<std::string> DefaultCertDir() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset; joined as it is, it would give a path relative to the working
  // directory.
  const bool haveHome = home != nullptr && *home != '\0';
#ifdef __APPLE__
  if (!haveHome) {
    return base::Error("$HOME is not defined");
  }
  const std::string configDir = joinPath(home, "Library/Application Support");
#else
  std::string configDir;
  // An absolute XDG_CONFIG_HOME is enough by itself, even without HOME. A value such as "config"
  // falls through to HOME.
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
    // Without a comma the count is npos and the piece is the whole rest. " a , ,b" gives "a", a
    // blank piece that is dropped, and "b".
    const std::string_view piece = base::TrimSpace(text.substr(0, comma));
    if (!piece.empty()) {
      names.emplace_back(piece);
    }
    // The test comes after the piece is stored, so the text behind the last comma is not lost, and
    // an empty text ends after one round with an empty list.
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
  // An absent or unreadable file is answered with false because checkServerCert in ensureIn
  // reports it with its proper reason and has the pair issued anew.
  if (!fileExists(certPath)) {
    return false;
  }
  auto file = base::readOwnFile(certPath, certs::kMaxPEMFileBytes);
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

  // These views point into memory owned by names below, so they may be used only while names is
  // alive.
  std::vector<std::string_view> dnsNames;
  std::vector<IPAddress> ips;
  const base::ossl::GeneralNamesPtr names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert->get(), NID_subject_alt_name, nullptr, nullptr)));
  // A missing or malformed extension gives a null names and may leave entries in OpenSSL's error
  // queue, which a later call could mistake for its own. The loop is then skipped, and the first
  // non-blank entry counts as missing.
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
  ASSIGN_OR_RETURN(const std::string certDir, preparedCertDir(dir, notice));
  return ensureIn(certDir, sans, force, notice);
}

base::Result<CertPaths> EnsureLocalhostCert(std::string_view dir, const std::vector<std::string>& sans, bool force) {
  // The empty callback also swallows the warning about a CA near its end.
  ASSIGN_OR_RETURN(CertOutcome outcome, ensureCertificates(dir, sans, force, [](const std::string&) {}));
  return std::move(outcome.paths);
}

base::Result<CertOutcome> refreshCertificates(const CertSettings& settings, const CertNotice& notice) {
  // The guard has to pass before CertMissingSANs reads cert.pem below.
  ASSIGN_OR_RETURN(const std::string certDir, preparedCertDir(settings.dir, notice));
  const std::vector<std::string> sans = BuildTLSSANs(settings.bindHost, settings.extraSANs);
  bool force = settings.regen;
  if (!force && comparesSANs(settings.bindHost)) {
    force = CertMissingSANs(joinPath(certDir, "cert.pem"), sans);
    if (force) {
      // The message is the same for every missing name, so an added extra SAN is announced in
      // these words too.
      notice("LAN IP changed, regenerating server TLS cert");
    }
  }
  return ensureIn(certDir, sans, force, notice);
}

}  // namespace printagent
