// The real agent's HTTPS start-up: certificate preparation, the four log lines, real TLS
// clients, and the fatal start-up paths.

#include "harness.hpp"
#include "agent_version.hpp"
#include "h2_client.hpp"
#include "openssl_certs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <cctype>
#include <functional>

namespace agenttest {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class HTTPSAgent : public AgentSuite<HTTPSAgent> {
 public:
  static AgentStart agentStart() { return {.argv0 = "./print-agent"}; }

 protected:
  static std::string url(const std::string& host, const std::string& path) {
    return "https://" + host + ":" + std::to_string(port_) + path;
  }
};

TEST_F(HTTPSAgent, LogsWhereTheCertificatesLieAndHowToTrustThem) {
  const auto lines = agent_->logMessages();
  ASSERT_GE(lines.size(), 6U) << agent_->stderrText();
  const std::string primary = "https://127.0.0.1:" + std::to_string(port_);
  EXPECT_EQ(lines[1], "[brelin-print] v" AGENT_VERSION " listening on " + primary);
  EXPECT_EQ(lines[2], "[brelin-print] TLS server cert: " + certDir_ + "/cert.pem");
  EXPECT_EQ(lines[3], "[brelin-print] TLS CA cert: " + certDir_ + "/ca.pem (install this with -install-cert)");
  EXPECT_EQ(lines[4], "[brelin-print] setup guide: " + primary + "/setup");
  EXPECT_EQ(lines[5],
            "[brelin-print] install CA: `./print-agent -install-cert` (or use the release install.sh / install.ps1)");
}

TEST_F(HTTPSAgent, TrustedClientsReachItByAddressAndName) {
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    for (const std::string version : {"--http1.1", "--http2"}) {
      const CommandOutput out =
          runCommand({"curl", "-sS", version, "--cacert", certDir_ + "/ca.pem", url(host, "/health")}, true);
      EXPECT_EQ(out.status, 0) << host << version << out.out;
      EXPECT_NE(out.out.find("\"name\":\"brelin-print\""), std::string::npos) << out.out;
    }
  }
}

TEST_F(HTTPSAgent, UntrustedHandshakeIsLoggedAndServingGoesOn) {
  const CommandOutput refused = runCommand({"curl", "-sS", url("127.0.0.1", "/health")}, true);
  EXPECT_EQ(refused.status, 60) << refused.out;  // certificate not trusted
  EXPECT_TRUE(agent_->waitForLog("http: TLS handshake error from 127.0.0.1:"));
  const CommandOutput ok = runCommand({"curl", "-sS", "--cacert", certDir_ + "/ca.pem", url("127.0.0.1", "/health")});
  EXPECT_EQ(ok.status, 0);
}

TEST_F(HTTPSAgent, OffersOnlyTLS12AndNewer) {
  const std::string connect = "127.0.0.1:" + std::to_string(port_);
  const CommandOutput old = runCommand({"openssl", "s_client", "-connect", connect, "-tls1_1"}, true);
  EXPECT_NE(old.status, 0) << old.out;
  for (const std::string version : {"-tls1_2", "-tls1_3"}) {
    const CommandOutput ok =
        runCommand({"openssl", "s_client", "-connect", connect, version, "-CAfile", certDir_ + "/ca.pem",
                    "-verify_return_error", "-servername", "localhost"},
                   true);
    EXPECT_EQ(ok.status, 0) << version << ok.out;
  }
}

TEST_F(HTTPSAgent, ALPNPrefersHTTP2) {
  const std::string connect = "127.0.0.1:" + std::to_string(port_);
  const CommandOutput both = runCommand({"openssl", "s_client", "-connect", connect, "-alpn", "http/1.1,h2"}, true);
  EXPECT_NE(both.out.find("ALPN protocol: h2"), std::string::npos) << both.out;
  const CommandOutput old = runCommand({"openssl", "s_client", "-connect", connect, "-alpn", "http/1.1"}, true);
  EXPECT_NE(old.out.find("ALPN protocol: http/1.1"), std::string::npos) << old.out;
  const CommandOutput none = runCommand({"openssl", "s_client", "-connect", connect}, true);
  EXPECT_NE(none.out.find("No ALPN negotiated"), std::string::npos) << none.out;
}

struct AgentRun {
  int status;
  std::vector<std::string> log;
  std::string err;
};

AgentRun runToEnd(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  AgentProcess agent(args, env);
  const auto status = agent.waitExit();
  return {status.value_or(-1), agent.logMessages(), agent.stderrText()};
}

TEST(AgentStartUp, InstallCertNeedsTLSButCertificatesAreMadeFirst) {
  for (const std::string off : {"-no-tls", "-tls=false"}) {
    TempDir home;
    const AgentRun run = runToEnd({off, "-install-cert", "-tls-dir", home.path() + "/c"}, {{"HOME", home.path()}});
    EXPECT_EQ(run.status, 1) << run.err;
    ASSERT_EQ(run.log.size(), 2U) << run.err;
    EXPECT_EQ(run.log[1], "install-cert requires TLS enabled");
    EXPECT_TRUE(fs::exists(home.path() + "/c/ca.pem"));
    EXPECT_TRUE(fs::exists(home.path() + "/c/key.pem"));
  }
}

TEST(AgentStartUp, CertificateDirectoryFailuresAreFatalAlsoForPlainHTTP) {
  TempDir home;
  {
    std::ofstream(home.path() + "/file") << "not a directory";
  }
  const int port = freePort();
  const AgentRun run = runToEnd({"-no-tls", "-port", std::to_string(port), "-tls-dir", home.path() + "/file/certs"},
                                {{"HOME", home.path()}});
  EXPECT_EQ(run.status, 1);
  ASSERT_EQ(run.log.size(), 2U) << run.err;
  EXPECT_TRUE(run.log[1].starts_with("mkdir " + home.path() + "/file: ")) << run.log[1];
  EXPECT_NE(run.log[1].find("ot a directory"), std::string::npos) << run.log[1];
}

TEST(AgentStartUp, NoHomeMeansNoDefaultCertificateDirectory) {
  const AgentRun run = runToEnd({"-no-tls"}, {{"HOME", ""}, {"XDG_CONFIG_HOME", ""}});
  EXPECT_EQ(run.status, 1);
  ASSERT_EQ(run.log.size(), 2U) << run.err;
  EXPECT_EQ(run.log[1], "$HOME is not defined");
}

TEST(AgentStartUp, BlankTLSDirUsesTheDefaultDirectory) {
  TempDir home;
  const AgentRun run = runToEnd({"-no-tls", "-tls-dir", "   ", "-install-cert"},
                                {{"HOME", home.path()}, {"XDG_CONFIG_HOME", ""}});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(fs::exists(home.path() + "/.config/brelin-print-agent/ca.pem")) << run.err;
}

TEST(AgentStartUp, DamagedCAStopsEveryStartUntilRemoved) {
  TempDir home;
  const std::string dir = home.path() + "/c";
  const AgentRun first = runToEnd({"-no-tls", "-install-cert", "-tls-dir", dir}, {{"HOME", home.path()}});
  ASSERT_TRUE(fs::exists(dir + "/ca-key.pem")) << first.err;
  { std::ofstream(dir + "/ca-key.pem") << "garbage"; }
  fs::remove(dir + "/cert.pem");
  const AgentRun second = runToEnd({"-no-tls", "-install-cert", "-tls-dir", dir}, {{"HOME", home.path()}});
  EXPECT_EQ(second.status, 1);
  ASSERT_EQ(second.log.size(), 2U) << second.err;
  EXPECT_EQ(second.log[1], "invalid CA key pem");
  EXPECT_EQ(readFile(dir + "/ca-key.pem"), "garbage");
}

TEST(AgentStartUp, LANAddressRenewalOnlyWhenBoundToAllInterfaces) {
  TempDir home;
  const std::string dir = home.path() + "/c";
  const auto start = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"-no-tls", "-install-cert", "-tls-dir", dir};
    args.insert(args.end(), extra.begin(), extra.end());
    return runToEnd(args, {{"HOME", home.path()}});
  };
  const auto renewed = [](const AgentRun& run) {
    return std::find(run.log.begin(), run.log.end(),
                     "[brelin-print] LAN IP changed, regenerating server TLS cert") != run.log.end();
  };
  // First start on all interfaces: no certificate yet, so no comparison.
  const AgentRun first = start({"-bind", "0.0.0.0"});
  EXPECT_FALSE(renewed(first)) << first.err;
  const std::string cert = readFile(dir + "/cert.pem");
  // Same addresses again: nothing changes.
  EXPECT_FALSE(renewed(start({"-bind", "0.0.0.0"})));
  EXPECT_EQ(readFile(dir + "/cert.pem"), cert);
  // A name the certificate lacks is noticed only on all interfaces.
  EXPECT_FALSE(renewed(start({"-tls-san", "pos.local"})));
  EXPECT_EQ(readFile(dir + "/cert.pem"), cert);
  EXPECT_TRUE(renewed(start({"-bind", " 0.0.0.0 ", "-tls-san", "pos.local"})));
  const std::string withName = readFile(dir + "/cert.pem");
  EXPECT_NE(withName, cert);
  // -tls-regen issues anew without comparing.
  const AgentRun regen = start({"-bind", "0.0.0.0", "-tls-san", "pos.local", "-tls-regen"});
  EXPECT_FALSE(renewed(regen));
  EXPECT_NE(readFile(dir + "/cert.pem"), withName);
}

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
  const CommandOutput health = runCommand({"curl", "-sS", "--fail", "--retry", "50", "--retry-connrefused",
                                           "--retry-delay", "0", "--cacert", dir + "/ca.pem", url + "/health"},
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
