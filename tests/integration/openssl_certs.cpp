/*
 * Makes keys and certificates by running the openssl program, and reads details back from
 * certificate files. Both kinds of certificate take the same path: a request is made from a key,
 * then sign() turns it into a certificate with the chosen extension section and dates. The CA's
 * key and certificate must therefore exist before a server certificate is made. Any openssl
 * command that exits with a non-zero status ends in an exception carrying its output.
 */
#include "openssl_certs.hpp"

#include "support/command.hpp"
#include "support/temp_dir.hpp"

#include <fstream>
#include <stdexcept>

namespace agenttest {
namespace {

using testsupport::CommandOutput;
using testsupport::runCommand;
using testsupport::TempDir;

// A minimal `openssl ca` set-up, after the lines that name its database directory.
constexpr const char* kCAConfig = R"(default_md = sha256
policy = any
unique_subject = no
[any]
organizationName = optional
commonName = optional
[ca_cert]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server_cert]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost,IP:127.0.0.1,IP:::1
)";

// The error message uses the first two elements, so argv needs at least a program and a
// subcommand.
std::string run(const std::vector<std::string>& argv) {
  const CommandOutput out = runCommand(argv, true);
  if (out.status != 0) {
    throw std::runtime_error(argv[0] + " " + argv[1] + " failed: " + out.out);
  }
  return out.out;
}

// UTC, as the trailing Z demands, with a four-digit year: time 0 gives 19700101000000Z.
std::string asn1Time(std::time_t time) {
  std::tm tm{};
  ::gmtime_r(&time, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &tm);
  return text;
}

// Signs the request with `openssl ca`: self-signed without an issuer certificate.
void sign(const std::string& csrPath, const std::string& caKeyPath, const std::string& caCertPath,
          const std::string& certPath, const std::string& extensions, Validity validity) {
  const TempDir work;
  // The shared text comes right after the directory lines, so its first settings still belong to
  // [local]. Each stream is a temporary that closes at the end of its statement, so the files are
  // complete before openssl reads them.
  std::ofstream(work.path() + "/ca.cnf") << "[ca]\ndefault_ca = local\n[local]\ndatabase = " << work.path()
                                         << "/index.txt\nserial = " << work.path() << "/serial\nnew_certs_dir = " << work.path() << "\n"
                                         << kCAConfig;
  // The database has to exist, even empty, before `openssl ca` will run.
  std::ofstream(work.path() + "/index.txt");
  std::ofstream(work.path() + "/serial") << "01\n";
  // -rand_serial gives each certificate a random serial number, so certificates signed with a
  // fresh database do not all get number 01. The explicit dates allow spans wholly in the past or
  // future.
  std::vector<std::string> argv{"openssl", "ca", "-config", work.path() + "/ca.cnf", "-batch", "-notext",
                                "-rand_serial", "-keyfile", caKeyPath, "-in", csrPath, "-out", certPath,
                                "-startdate", asn1Time(validity.notBefore), "-enddate", asn1Time(validity.notAfter),
                                "-extensions", extensions};
  if (caCertPath.empty()) {
    argv.emplace_back("-selfsign");
  } else {
    argv.insert(argv.end(), {"-cert", caCertPath});
  }
  run(argv);
}

}  // namespace

// Fractions work, and a negative count moves a bound across now: (10, -1) gives a certificate that
// expired yesterday, (-1, 30) one that becomes valid tomorrow.
Validity daysAround(double daysBefore, double daysAfter) {
  const std::time_t now = std::time(nullptr);
  return {now - static_cast<std::time_t>(daysBefore * 86400), now + static_cast<std::time_t>(daysAfter * 86400)};
}

void makeKey(const std::string& keyPath) {
  run({"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", keyPath});
}

void makeCA(const std::string& keyPath, const std::string& certPath, Validity validity) {
  const TempDir work;
  const std::string csr = work.path() + "/ca.csr";
  run({"openssl", "req", "-new", "-key", keyPath, "-subj", "/O=Brelin/CN=Brelin Print Agent Local CA", "-out", csr});
  // The empty issuer path selects self-signing, so the key that made the request also signs it.
  sign(csr, keyPath, "", certPath, "ca_cert", validity);
}

void makeServerCert(const std::string& caKeyPath, const std::string& caCertPath, const std::string& keyPath,
                    const std::string& certPath, Validity validity, bool newKey) {
  const TempDir work;
  const std::string csr = work.path() + "/server.csr";
  // Must come before the request, which reads the key from keyPath.
  if (newKey) {
    makeKey(keyPath);
  }
  run({"openssl", "req", "-new", "-key", keyPath, "-subj", "/O=Brelin/CN=Brelin Print Agent", "-out", csr});
  // The host names and addresses come from the server_cert section, not from the request.
  sign(csr, caKeyPath, caCertPath, certPath, "server_cert", validity);
}

std::string certSerial(const std::string& certPath) {
  std::string out = run({"openssl", "x509", "-in", certPath, "-noout", "-serial"});
  // "serial=0123ABCD\n"
  out = out.substr(out.find('=') + 1);
  return out.substr(0, out.find('\n'));
}

std::string certText(const std::string& certPath) { return run({"openssl", "x509", "-in", certPath, "-noout", "-text"}); }

// Uses the process's time zone, unlike asn1Time: 23:30 UTC is already the next date one hour
// further east.
std::string localDate(std::time_t time) {
  std::tm tm{};
  ::localtime_r(&time, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

}  // namespace agenttest
