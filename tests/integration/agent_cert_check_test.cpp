// The real agent's certificate checks: the server certificate renewed at start and while
// running, the local CA's expiry, and a bound address named in the certificate. Certificates
// are made with the openssl tool, as another program or a restored backup would leave them.

#include "harness.hpp"
#include "agent_version.hpp"
#include "h2_client.hpp"
#include "openssl_certs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

namespace agenttest {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
// The bytes and modification time of a file, to tell whether it was written.
struct FileState {
  std::string bytes;
  struct timespec mtime {};
  bool operator==(const FileState& other) const {
    return bytes == other.bytes && mtime.tv_sec == other.mtime.tv_sec && mtime.tv_nsec == other.mtime.tv_nsec;
  }
};

FileState fileState(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return {readFile(path), st.st_mtim};
}

// A certificate directory whose four files the test made with the openssl tool: a local CA
// valid for years and a server certificate it signed.
class OpenSSLCertDir {
 public:
  explicit OpenSSLCertDir(Validity caValidity = daysAround(100, 3000)) : dir(home.path() + "/certs") {
    fs::create_directories(dir);
    makeKey(caKey());
    makeCA(caKey(), caCert(), caValidity);
    makeServerCert(caKey(), caCert(), key(), cert(), daysAround(1, 400));
  }
  [[nodiscard]] std::string cert() const { return dir + "/cert.pem"; }
  [[nodiscard]] std::string key() const { return dir + "/key.pem"; }
  [[nodiscard]] std::string caCert() const { return dir + "/ca.pem"; }
  [[nodiscard]] std::string caKey() const { return dir + "/ca-key.pem"; }

  TempDir home;
  std::string dir;
};

// The agent on the directory until it listens; fails the test when it does not.
std::unique_ptr<AgentProcess> startAgent(const OpenSSLCertDir& certs, int port,
                                         std::map<std::string, std::string> env = {}) {
  env.emplace("HOME", certs.home.path());
  auto agent = std::make_unique<AgentProcess>(
      std::vector<std::string>{"-port", std::to_string(port), "-tls-dir", certs.dir}, env);
  EXPECT_TRUE(agent->waitListening(port)) << agent->stderrText();
  return agent;
}

bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

CommandOutput trustedHealth(const std::string& caPath, const std::string& host, int port) {
  return runCommand({"curl", "-sS", "--fail", "--cacert", caPath,
                     "https://" + host + ":" + std::to_string(port) + "/health"},
                    true);
}

struct RenewalCase {
  std::string name;
  std::function<void(const OpenSSLCertDir&)> spoil;
  std::function<std::string()> line;  // the log line that says why, without the area tag
};

void PrintTo(const RenewalCase& c, std::ostream* os) { *os << c.name; }

class ServerCertRenewal : public testing::TestWithParam<RenewalCase> {};

// Each spoilt server certificate is issued anew at start by the same CA, with one line saying
// why; the CA files stay as they were and a trusting client reaches the agent.
TEST_P(ServerCertRenewal, IssuesTheCertificateAnewWithTheSameCA) {
  const RenewalCase& c = GetParam();
  const OpenSSLCertDir certs;
  c.spoil(certs);
  const FileState ca = fileState(certs.caCert());
  const FileState caKey = fileState(certs.caKey());
  const std::string before = readFile(certs.cert());
  const int port = freePort();
  const auto agent = startAgent(certs, port);
  EXPECT_TRUE(hasLine(agent->logMessages(), "[brelin-print] " + c.line())) << agent->stderrText();
  EXPECT_EQ(fileState(certs.caCert()), ca);
  EXPECT_EQ(fileState(certs.caKey()), caKey);
  EXPECT_NE(readFile(certs.cert()), before);
  const CommandOutput verified =
      runCommand({"openssl", "verify", "-CAfile", certs.caCert(), certs.cert()}, true);
  EXPECT_EQ(verified.status, 0) << verified.out;
  const CommandOutput health = trustedHealth(certs.caCert(), "localhost", port);
  EXPECT_EQ(health.status, 0) << health.out;
}

// The server certificate replaced by one with the given validity, signed by the directory's CA.
std::function<void(const OpenSSLCertDir&)> serverValid(Validity validity) {
  return [validity](const OpenSSLCertDir& certs) {
    makeServerCert(certs.caKey(), certs.caCert(), certs.key(), certs.cert(), validity);
  };
}

const Validity kExpired = daysAround(400, -2);
const Validity kTenDaysLeft = daysAround(800, 10.5);
const Validity kNotYetValid = daysAround(-2, 400);

INSTANTIATE_TEST_SUITE_P(
    Spoilt, ServerCertRenewal,
    testing::Values(
        RenewalCase{"Expired", serverValid(kExpired),
                    [] { return "server certificate expired on " + localDate(kExpired.notAfter) + "; issued anew"; }},
        RenewalCase{"TenDaysLeft", serverValid(kTenDaysLeft),
                    [] { return std::string("server certificate expires in 10 days; issued anew"); }},
        RenewalCase{"NotValidYet", serverValid(kNotYetValid),
                    [] {
                      return "server certificate is not valid before " + localDate(kNotYetValid.notBefore) +
                             "; issued anew";
                    }},
        RenewalCase{"FromAnotherCA",
                    [](const OpenSSLCertDir& certs) {
                      const OpenSSLCertDir other;
                      makeServerCert(other.caKey(), other.caCert(), certs.key(), certs.cert(), daysAround(1, 400));
                    },
                    [] { return std::string("server certificate was not issued by the local CA in ca.pem; issued anew"); }},
        RenewalCase{"MismatchedKey", [](const OpenSSLCertDir& certs) { makeKey(certs.key()); },
                    [] { return std::string("key.pem does not hold the server certificate's key; issued anew"); }},
        RenewalCase{"DamagedCert",
                    [](const OpenSSLCertDir& certs) {
                      const std::string pem = readFile(certs.cert());
                      std::ofstream(certs.cert()) << pem.substr(0, pem.size() / 2);
                    },
                    [] { return std::string("cert.pem is damaged; issued anew"); }},
        RenewalCase{"DamagedKey", [](const OpenSSLCertDir& certs) { std::ofstream(certs.key()) << "not a key\n"; },
                    [] { return std::string("key.pem is damaged; issued anew"); }},
        RenewalCase{"KeyMissing", [](const OpenSSLCertDir& certs) { fs::remove(certs.key()); },
                    [] { return std::string("key.pem is missing; issued anew"); }}),
    [](const testing::TestParamInfo<RenewalCase>& param) { return param.param.name; });

TEST(ServerCertCheck, AValidCertificateIsLeftAlone) {
  const OpenSSLCertDir certs;
  std::vector<FileState> before;
  for (const std::string& path : {certs.cert(), certs.key(), certs.caCert(), certs.caKey()}) {
    before.push_back(fileState(path));
  }
  const int port = freePort();
  const auto agent = startAgent(certs, port);
  const CommandOutput health = trustedHealth(certs.caCert(), "127.0.0.1", port);
  EXPECT_EQ(health.status, 0) << health.out;
  std::vector<FileState> after;
  for (const std::string& path : {certs.cert(), certs.key(), certs.caCert(), certs.caKey()}) {
    after.push_back(fileState(path));
  }
  EXPECT_EQ(after, before);
  EXPECT_EQ(agent->stderrText().find("issued anew"), std::string::npos) << agent->stderrText();
}

TEST(LocalCACheck, AnExpiredCAIsReplacedWithAPathLengthOfZero) {
  const Validity expired = daysAround(3700, -1);
  const OpenSSLCertDir certs(expired);
  const std::string oldCA = readFile(certs.caCert());
  const int port = freePort();
  const auto agent = startAgent(certs, port);
  EXPECT_TRUE(hasLine(agent->logMessages(),
                      "[brelin-print] the local CA expired on " + localDate(expired.notAfter) +
                          ": made a new one; run -install-cert again and install the new CA profile on every iPad "
                          "(from /setup)"))
      << agent->stderrText();
  EXPECT_NE(readFile(certs.caCert()), oldCA);
  EXPECT_NE(certText(certs.caCert()).find("CA:TRUE, pathlen:0"), std::string::npos) << certText(certs.caCert());
  const CommandOutput health = trustedHealth(certs.caCert(), "127.0.0.1", port);
  EXPECT_EQ(health.status, 0) << health.out;
}

TEST(LocalCACheck, ACAEndingWithin90DaysIsWarnedAboutAndKept) {
  const Validity ending = daysAround(3600, 30.5);
  const OpenSSLCertDir certs(ending);
  const FileState ca = fileState(certs.caCert());
  fs::remove(certs.key());
  const auto agent = startAgent(certs, freePort());
  const std::string warning = "[brelin-print] warning: the local CA expires on " + localDate(ending.notAfter) +
                              " (in 30 days); the agent then makes a new one, and -install-cert and the iPad CA "
                              "profile must be done again. To do it now: delete ca.pem and ca-key.pem in " +
                              certs.dir + ", restart the agent, then run -install-cert again and install the new CA "
                              "profile on every iPad (from /setup)";
  EXPECT_TRUE(hasLine(agent->logMessages(), warning)) << agent->stderrText();
  EXPECT_EQ(fileState(certs.caCert()), ca);
  // The server certificate issued anew ends with the CA, not after it.
  EXPECT_EQ(runCommand({"openssl", "x509", "-in", certs.cert(), "-noout", "-enddate"}).out,
            runCommand({"openssl", "x509", "-in", certs.caCert(), "-noout", "-enddate"}).out);
}

// The daily check, its period shortened: a certificate that has expired under the running
// agent is issued anew and served to new connections, while an open one keeps working.
TEST(ServerCertCheck, ARunningAgentSwapsAnExpiredCertificateForNewConnections) {
  const OpenSSLCertDir certs;
  const int port = freePort();
  const auto agent = startAgent(certs, port, {{"PRINT_AGENT_TEST_CERT_CHECK_SECONDS", "1"}});
  const std::string firstSerial = certSerial(certs.cert());
  H2Client open(port);
  ASSERT_EQ(open.alpn(), "h2");
  EXPECT_EQ(open.peerSerial(), firstSerial);
  open.send(h2::preface());
  const auto health = [&open](std::uint32_t stream) {
    open.send(h2::headers(stream, h2::requestHeaders("GET", "/health"), true));
    H2Frame frame;
    while (open.readFrame(frame)) {
      if (frame.stream == stream && frame.type == h2::kData) {
        return frame.payload.find("\"name\":\"brelin-print\"") != std::string::npos;
      }
    }
    return false;
  };
  ASSERT_TRUE(health(1));

  // The expired certificate for the same key takes the place of cert.pem in one rename, so the
  // check never sees half of it.
  const std::string expired = certs.home.path() + "/expired.pem";
  makeServerCert(certs.caKey(), certs.caCert(), certs.key(), expired, kExpired, false);
  fs::rename(expired, certs.cert());
  ASSERT_TRUE(agent->waitForLog("server certificate expired on " + localDate(kExpired.notAfter) + "; issued anew"))
      << agent->stderrText();
  ASSERT_TRUE(agent->waitForLog("new connections get the new server certificate")) << agent->stderrText();
  const std::string newSerial = certSerial(certs.cert());
  const CommandOutput fresh =
      runCommand({"curl", "-sS", "--fail", "--cacert", certs.caCert(), "-w", "%{certs}",
                  "https://127.0.0.1:" + std::to_string(port) + "/health"},
                 true);
  ASSERT_EQ(fresh.status, 0) << fresh.out;
  std::string curlSerial = newSerial;
  std::transform(curlSerial.begin(), curlSerial.end(), curlSerial.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_NE(fresh.out.find("Serial Number:" + curlSerial + "\n"), std::string::npos) << newSerial << "\n" << fresh.out;
  EXPECT_NE(newSerial, firstSerial);

  EXPECT_TRUE(health(3)) << "the open connection keeps its certificate and goes on";
  EXPECT_EQ(open.peerSerial(), firstSerial);
}

// With one IP address as -bind the agent serves under it: the certificate names it, and the
// logged URL does too.
TEST(BoundAddress, ASecondLoopbackAddressIsNamedInTheCertificateAndTheURL) {
  TempDir home;
  const std::string dir = home.path() + "/certs";
  const int port = freePort();
  AgentProcess agent({"-bind", "127.0.0.2", "-port", std::to_string(port), "-tls-dir", dir}, {{"HOME", home.path()}});
  ASSERT_TRUE(agent.waitForLog("listening on")) << agent.stderrText();
  const std::string url = "https://127.0.0.2:" + std::to_string(port);
  // A retry delay of 0 would be curl's doubling back-off: an agent gone meanwhile would hold the
  // test for many minutes. Retries stop after 20 s.
  const CommandOutput health =
      runCommand({"curl", "-sS", "--fail", "--retry", "50", "--retry-connrefused", "--retry-delay", "1",
                  "--retry-max-time", "20", "--cacert", dir + "/ca.pem", url + "/health"},
                 true);
  EXPECT_EQ(health.status, 0) << health.out;
  const auto lines = agent.logMessages();
  ASSERT_GE(lines.size(), 5U) << agent.stderrText();
  EXPECT_EQ(lines[1], "[brelin-print] v" AGENT_VERSION " listening on " + url);
  EXPECT_EQ(lines[4], "[brelin-print] setup guide: " + url + "/setup");
  EXPECT_NE(certText(dir + "/cert.pem").find("IP Address:127.0.0.2"), std::string::npos);
}

}  // namespace
}  // namespace agenttest
