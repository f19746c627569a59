#include "printagent/certinstall/certinstall_linux.hpp"

#include "printagent/certinstall/fake_tools.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace certinstall {
namespace {

using namespace testsupport;

const std::string kAnchor = "/usr/local/share/ca-certificates/brelin-print-agent-ca.crt";
const std::string kNickname(kNSSNickname);

struct LinuxCase {
  std::string name;
  bool existingDatabase = true;
  std::optional<AnchorTool> tool = AnchorTool::kUpdateCACertificates;
  bool useSudo = true;
  std::vector<Response> responses;
  // Texts and commands with "DB" standing for the NSS database directory.
  Expected want;
};

std::string withDatabase(std::string text, const std::string& db) {
  for (std::size_t at = text.find("DB"); at != std::string::npos; at = text.find("DB", at + db.size())) {
    text.replace(at, 2, db);
  }
  return text;
}

// Test names in listings show the case name, not its bytes.
void PrintTo(const LinuxCase& c, std::ostream* os) { *os << c.name; }

class LinuxFlow : public testing::TestWithParam<LinuxCase> {};

TEST_P(LinuxFlow, GivesTheOutcomeWithItsCommandsAndTexts) {
  const LinuxCase& c = GetParam();
  const FakeTools tools({"certutil", "install", "update-ca-certificates", "trust", "sudo"});
  tools.respond("certutil_-D", 255, "certutil: could not find certificate named \"Brelin Print Agent Local CA\"");
  for (const Response& response : c.responses) {
    tools.respond(response.key, response.exitCode, response.output);
  }
  const std::string db = (tools.root() / "home" / ".pki" / "nssdb").string();
  if (c.existingDatabase) {
    fs::create_directories(db);
    writeFile(fs::path(db) / "cert9.db", "");
  }
  LinuxTrustTargets targets{db, std::nullopt, c.useSudo};
  if (c.tool == AnchorTool::kUpdateCACertificates) {
    targets.system = SystemTrustStore{*c.tool, "update-ca-certificates", "/usr/local/share/ca-certificates"};
  } else if (c.tool == AnchorTool::kTrustAnchor) {
    targets.system = SystemTrustStore{*c.tool, "trust", ""};
  }

  Expected want = c.want;
  want.message = withDatabase(want.message, db);
  want.command = withDatabase(want.command, db);
  for (Argv& call : want.calls) {
    for (std::string& arg : call) {
      arg = withDatabase(arg, db);
    }
  }
  expectResult(installTrustedCertLinux(kCert, targets), want, tools);

  if (!c.existingDatabase) {
    struct stat st {};
    ASSERT_EQ(::stat(db.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
}

const Argv kCreateDB{"certutil", "-N", "-d", "sql:DB", "--empty-password"};
const Argv kDeleteOld{"certutil", "-D", "-d", "sql:DB", "-n", kNickname};
const Argv kAddCA{"certutil", "-A", "-d", "sql:DB", "-n", kNickname, "-t", "C,,", "-i", kCert};
const std::string kAddCommand = R"(certutil -A -d sql:DB -n "Brelin Print Agent Local CA" -t C,, -i /certs/ca.pem)";
const std::string kLinuxSuccess =
    "Local CA installed to the NSS database and the system trust store. Quit Chrome completely, reopen, then open "
    "https://127.0.0.1:9110/health";
const std::string kLinuxManual =
    R"(sudo install -m 0644 "/certs/ca.pem" "/usr/local/share/ca-certificates/brelin-print-agent-ca.crt" && sudo update-ca-certificates)";

INSTANTIATE_TEST_SUITE_P(
    Outcomes, LinuxFlow,
    testing::Values(
        LinuxCase{"NewDatabaseThenSystemStoreThroughSudo",
                  false,
                  AnchorTool::kUpdateCACertificates,
                  true,
                  {},
                  {true,
                   kLinuxSuccess,
                   "sudo install -m 0644 /certs/ca.pem " + kAnchor + " && sudo update-ca-certificates",
                   std::nullopt,
                   {kCreateDB, kDeleteOld, kAddCA, {"sudo", "install", "-m", "0644", kCert, kAnchor},
                    {"sudo", "update-ca-certificates"}}}},
        LinuxCase{"AsRootWithoutSudo",
                  true,
                  AnchorTool::kUpdateCACertificates,
                  false,
                  {},
                  {true,
                   kLinuxSuccess,
                   "install -m 0644 /certs/ca.pem " + kAnchor + " && update-ca-certificates",
                   std::nullopt,
                   {kDeleteOld, kAddCA, {"install", "-m", "0644", kCert, kAnchor}, {"update-ca-certificates"}}}},
        LinuxCase{"TrustAnchorTool",
                  true,
                  AnchorTool::kTrustAnchor,
                  true,
                  {},
                  {true,
                   kLinuxSuccess,
                   "sudo trust anchor --store /certs/ca.pem",
                   std::nullopt,
                   {kDeleteOld, kAddCA, {"sudo", "trust", "anchor", "--store", kCert}}}},
        LinuxCase{"DatabaseStepFailsAndSudoNeverRuns",
                  true,
                  AnchorTool::kUpdateCACertificates,
                  true,
                  {{"certutil_-A", 255, "certutil: could not open database: SEC_ERROR_BAD_DATABASE\n"}},
                  {false,
                   "certutil: could not open database: SEC_ERROR_BAD_DATABASE",
                   kAddCommand,
                   "certutil: could not open database: SEC_ERROR_BAD_DATABASE: exit status 255",
                   {kDeleteOld, kAddCA}}},
        LinuxCase{"DatabaseCreationFails",
                  false,
                  AnchorTool::kUpdateCACertificates,
                  true,
                  {{"certutil_-N", 1, ""}},
                  {false,
                   "certutil -N failed (install the NSS tools: libnss3-tools or nss-tools)",
                   "certutil -N -d sql:DB --empty-password",
                   "certutil -N failed (install the NSS tools: libnss3-tools or nss-tools): exit status 1",
                   {kCreateDB}}},
        LinuxCase{"SystemStepFailsAndTheManualCommandIsGiven",
                  true,
                  AnchorTool::kUpdateCACertificates,
                  true,
                  {{"sudo", 1, "sudo: a password is required\n"}},
                  {true,
                   "Local CA installed to the NSS database (Chrome OK). For curl and other programs, run:\n" +
                       kLinuxManual,
                   kLinuxManual,
                   std::nullopt,
                   {kDeleteOld, kAddCA, {"sudo", "install", "-m", "0644", kCert, kAnchor}}}},
        LinuxCase{"NoSystemTool",
                  true,
                  std::nullopt,
                  true,
                  {},
                  {true,
                   "Local CA installed to the NSS database DB (Chrome OK). No system trust tool "
                   "(update-ca-certificates, update-ca-trust or trust) was found: add \"/certs/ca.pem\" to the "
                   "system's trusted CAs by hand.",
                   kAddCommand,
                   std::nullopt,
                   {kDeleteOld, kAddCA}}}),
    [](const testing::TestParamInfo<LinuxCase>& param) { return param.param.name; });

TEST(LinuxFlowInput, BlankPathStartsNothing) {
  const FakeTools tools({"certutil", "sudo"});
  const InstallResult result = installTrustedCertLinux("  \n", LinuxTrustTargets{"/nss", std::nullopt, true});
  expectResult(result, {false, "", "", "cert file required", {}}, tools);
}

TEST(LinuxFlowInput, NoHomeMeansNoDatabaseAndNoCommand) {
  const ScopedEnv home("HOME", nullptr);
  const FakeTools tools({"certutil", "sudo"});
  const LinuxTrustTargets targets = linuxTrustTargets();
  EXPECT_EQ(targets.nssDir, "");
  const InstallResult result = installTrustedCertLinux(" " + kCert, targets);
  expectResult(result,
               {false, "cannot find the NSS database", "", "cannot find the NSS database: $HOME is not defined", {}},
               tools);
}

TEST(LinuxFlowInput, WithoutCertutilOnlyTheNSSStepsAreSkipped) {
  FakeTools tools({"install", "update-ca-certificates", "sudo"});
  tools.hideSystemPrograms();
  const ScopedEnv home("HOME", tools.root().path());
  LinuxTrustTargets targets = linuxTrustTargets();
  EXPECT_FALSE(targets.certutil);
  targets.system = SystemTrustStore{AnchorTool::kUpdateCACertificates, "update-ca-certificates",
                                    "/usr/local/share/ca-certificates"};
  targets.useSudo = true;
  expectResult(installTrustedCertLinux(kCert, targets),
               {true,
                "Local CA installed to the system trust store (curl and other programs).\nNSS database (Chrome) and "
                "Firefox profiles: skipped: certutil not found; install libnss3-tools (Debian, Ubuntu) or nss-tools "
                "(Fedora), then run -install-cert again",
                "sudo install -m 0644 /certs/ca.pem " + kAnchor + " && sudo update-ca-certificates",
                std::nullopt,
                {{"sudo", "install", "-m", "0644", kCert, kAnchor}, {"sudo", "update-ca-certificates"}}},
               tools);
  EXPECT_FALSE(fs::exists(tools.root() / ".pki"));
}

TEST(LinuxFlowInput, DatabaseLiesUnderHome) {
  const ScopedEnv home("HOME", "/home/cashier/");
  EXPECT_EQ(linuxTrustTargets().nssDir, "/home/cashier/.pki/nssdb");
}

TEST(LinuxFlowInput, ManualCommandQuotesThePaths) {
  const SystemTrustStore fedora{AnchorTool::kUpdateCATrust, "/usr/bin/update-ca-trust", "/etc/pki/ca-trust/source/anchors"};
  EXPECT_EQ(manualSystemInstallCommand(R"(/my "certs"/ca.pem)", fedora, true),
            R"(sudo install -m 0644 "/my \"certs\"/ca.pem" "/etc/pki/ca-trust/source/anchors/brelin-print-agent-ca.crt" && sudo update-ca-trust)");
  const SystemTrustStore p11{AnchorTool::kTrustAnchor, "/usr/bin/trust", ""};
  EXPECT_EQ(manualSystemInstallCommand("/c/ca.pem", p11, false), R"(trust anchor --store "/c/ca.pem")");
}

}  // namespace
}  // namespace certinstall
