// The real agent's HTTPS start-up: certificate preparation, the four log lines, real TLS
// clients, and the fatal start-up paths. The certificate checks are in agent_cert_check_test.cpp.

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
#include <optional>
#include <stdexcept>
#include <thread>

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

// A start that finds its certificate files in place listens before it checks them: a client
// that connects as soon as the port takes connections waits in the listen queue and is served,
// also when the check issues the server certificate anew first (here: a damaged one).
TEST(AgentStartUp, AClientThatComesWhileTheCertificatesAreCheckedIsServed) {
  TempDir home;
  const std::string dir = home.path() + "/certs";
  const int port = freePort();
  const std::vector<std::string> args = {"-no-tls", "-port", std::to_string(port), "-tls-dir", dir};
  {
    AgentProcess first(args, {{"HOME", home.path()}});
    ASSERT_TRUE(first.waitListening(port)) << first.stderrText();
  }
  std::ofstream(dir + "/cert.pem", std::ios::trunc) << "damaged";
  AgentProcess agent(args, {{"HOME", home.path()}});
  std::optional<RawClient> client;
  for (int attempt = 0; !client && attempt < 2000 && !agent.waitExit(0ms); ++attempt) {
    try {
      client.emplace(port);
    } catch (const std::runtime_error&) {
      std::this_thread::sleep_for(1ms);
    }
  }
  ASSERT_TRUE(client) << agent.stderrText();
  client->send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const HTTPResponse response = parseResponse(client->readResponse());
  EXPECT_EQ(response.status, 200) << agent.stderrText();
  EXPECT_NE(agent.stderrText().find("issued anew"), std::string::npos) << agent.stderrText();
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

}  // namespace
}  // namespace agenttest
