#include "printagent/certinstall/certinstall_darwin.hpp"

#include "printagent/certinstall/fake_tools.hpp"

#include <boost/system/errc.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

namespace certinstall {
namespace {

using namespace testsupport;

const std::string kLoginKeychain = "/Users/cashier/Library/Keychains/login.keychain-db";

Argv securityArgs(const std::string& keychain, const std::string& cert) {
  return {"add-trusted-cert", "-d", "-r", "trustRoot", "-p", "ssl", "-k", keychain, cert};
}

Argv securityCall(const std::string& keychain, const std::string& cert = kCert) {
  Argv argv{"security"};
  for (auto& arg : securityArgs(keychain, cert)) {
    argv.push_back(arg);
  }
  return argv;
}

Argv sudoSecurityCall(const std::string& cert = kCert) {
  Argv argv = securityCall(std::string(kSystemKeychain), cert);
  argv.insert(argv.begin(), "sudo");
  return argv;
}

struct KeychainCase {
  std::string name;
  std::string certPath;
  std::vector<Response> responses;
  Expected want;
};

// Test names in listings show the case name, not its bytes.
void PrintTo(const KeychainCase& c, std::ostream* os) { *os << c.name; }

class KeychainFlow : public testing::TestWithParam<KeychainCase> {};

TEST_P(KeychainFlow, GivesTheOutcomeWithItsCommandsAndTexts) {
  const ScopedEnv home("HOME", "/Users/cashier");
  const FakeTools tools({"security", "sudo"});
  for (const Response& response : GetParam().responses) {
    tools.respond(response.key, response.exitCode, response.output);
  }
  expectResult(installTrustedCert(GetParam().certPath), GetParam().want, tools);
}

const std::string kLoginCommand =
    "security add-trusted-cert -d -r trustRoot -p ssl -k " + kLoginKeychain + " " + kCert;
const std::string kSystemCommand =
    "sudo security add-trusted-cert -d -r trustRoot -p ssl -k /Library/Keychains/System.keychain " + kCert;
const std::string kManualCommand =
    R"(sudo security add-trusted-cert -d -r trustRoot -p ssl -k "/Library/Keychains/System.keychain" "/certs/ca.pem")";

INSTANTIATE_TEST_SUITE_P(
    Outcomes, KeychainFlow,
    testing::Values(
        KeychainCase{"BlankPath", " \t\n", {}, {false, "", "", "cert file required", {}}},
        KeychainCase{"LoginStepFailsWithOutput",
                     kCert,
                     {{"security", 1, "\n  SecTrustSettingsSetTrustSettings: The authorization was denied.\n"}},
                     {false,
                      "SecTrustSettingsSetTrustSettings: The authorization was denied.",
                      kLoginCommand,
                      "SecTrustSettingsSetTrustSettings: The authorization was denied.: exit status 1",
                      {securityCall(kLoginKeychain)}}},
        KeychainCase{"LoginStepFailsSilently",
                     kCert,
                     {{"security", 2, " \n"}},
                     {false,
                      "security add-trusted-cert failed",
                      kLoginCommand,
                      "security add-trusted-cert failed: exit status 2",
                      {securityCall(kLoginKeychain)}}},
        KeychainCase{"SystemStepFails",
                     kCert,
                     {{"sudo", 1, "Sorry, try again.\nsudo: 3 incorrect password attempts\n"}},
                     {true,
                      "Local CA installed to login keychain (Safari OK). For Chrome, run:\n" + kManualCommand,
                      kManualCommand,
                      std::nullopt,
                      {securityCall(kLoginKeychain), sudoSecurityCall()}}},
        KeychainCase{"BothStepsSucceed",
                     kCert,
                     {},
                     {true,
                      "Local CA installed to login + System keychains. Quit Chrome completely (Cmd+Q), reopen, then "
                      "open https://127.0.0.1:9110/health",
                      kSystemCommand,
                      std::nullopt,
                      {securityCall(kLoginKeychain), sudoSecurityCall()}}},
        KeychainCase{"PathWithBlanksAroundIsTrimmedEverywhere",
                     "  \t" + kCert + " \n",
                     {{"sudo", 1, ""}},
                     {true,
                      "Local CA installed to login keychain (Safari OK). For Chrome, run:\n" + kManualCommand,
                      kManualCommand,
                      std::nullopt,
                      {securityCall(kLoginKeychain), sudoSecurityCall()}}},
        KeychainCase{"DoubleQuoteInPathIsEscapedOnlyInTheManualCommand",
                     R"(/certs/my "shop"/ca.pem)",
                     {{"sudo", 1, ""}},
                     {true,
                      "Local CA installed to login keychain (Safari OK). For Chrome, run:\n"
                      R"(sudo security add-trusted-cert -d -r trustRoot -p ssl -k "/Library/Keychains/System.keychain" "/certs/my \"shop\"/ca.pem")",
                      R"(sudo security add-trusted-cert -d -r trustRoot -p ssl -k "/Library/Keychains/System.keychain" "/certs/my \"shop\"/ca.pem")",
                      std::nullopt,
                      {securityCall(kLoginKeychain, R"(/certs/my "shop"/ca.pem)"),
                       sudoSecurityCall(R"(/certs/my "shop"/ca.pem)")}}}),
    [](const testing::TestParamInfo<KeychainCase>& param) { return param.param.name; });

TEST(KeychainStep, DisplaysTheCommandBareWhileRunningItWithTheSamePath) {
  const ScopedEnv home("HOME", "/Users/cashier");
  const FakeTools tools({"security", "sudo"});
  const std::string cert = R"(/certs/my "shop"/ca.pem)";
  const InstallResult result = addTrustedCertToKeychain(cert, kLoginKeychain, false);
  EXPECT_TRUE(result.OK);
  EXPECT_EQ(result.Message, "Local CA installed to login keychain.");
  EXPECT_EQ(result.Command, "security add-trusted-cert -d -r trustRoot -p ssl -k " + kLoginKeychain + " " + cert);
  EXPECT_EQ(tools.calls(), std::vector<Argv>{securityCall(kLoginKeychain, cert)});
}

TEST(KeychainStep, NamesTheSystemKeychainOnlyForItsExactPath) {
  const FakeTools tools({"security", "sudo"});
  EXPECT_EQ(addTrustedCertToKeychain(kCert, std::string(kSystemKeychain), true).Message,
            "Local CA installed to System keychain.");
  EXPECT_EQ(addTrustedCertToKeychain(kCert, "/Library/Keychains/System.keychain/", true).Message,
            "Local CA installed to login keychain.");
}

TEST(KeychainStep, ReportsAMissingProgramWithTheFixedTextAndKeepsTheCause) {
  const ScopedEnv home("HOME", "/Users/cashier");
  const ::testsupport::TempDir empty;
  const ScopedEnv path("PATH", empty.path().c_str());
  const InstallResult result = installTrustedCert(kCert);
  EXPECT_FALSE(result.OK);
  EXPECT_EQ(result.Message, "security add-trusted-cert failed");
  EXPECT_EQ(result.Command, kLoginCommand);
  ASSERT_TRUE(result.Err.has_value());
  EXPECT_EQ(result.Err->message(),
            R"(security add-trusted-cert failed: exec: "security": executable file not found in $PATH)");
  EXPECT_EQ(result.Err->cause(), boost::system::errc::no_such_file_or_directory);
}

TEST(KeychainStep, SudoStepFailsWithItsOwnFixedText) {
  const FakeTools tools({"security", "sudo"});
  tools.respond("sudo", 1);
  const InstallResult result = addTrustedCertToKeychain(kCert, std::string(kSystemKeychain), true);
  EXPECT_EQ(result.Message, "sudo security add-trusted-cert failed (enter Mac login password when prompted)");
  EXPECT_EQ(result.Command, kSystemCommand);
}

TEST(LoginKeychainPath, FollowsHome) {
  struct Case {
    const char* home;
    std::string want;
  };
  for (const Case& c : {Case{"/Users/cashier", kLoginKeychain}, Case{"/Users/cashier/", kLoginKeychain},
                        Case{"/Users//cashier/./x/..", kLoginKeychain}, Case{"", "login.keychain"},
                        Case{nullptr, "login.keychain"}}) {
    const ScopedEnv home("HOME", c.home);
    EXPECT_EQ(loginKeychainPath(), c.want) << (c.home != nullptr ? c.home : "(unset)");
  }
}

TEST(LoginKeychainPath, IsTheBareNameInTheCommandWithoutHome) {
  const ScopedEnv home("HOME", nullptr);
  const FakeTools tools({"security", "sudo"});
  tools.respond("security", 1, "boom");
  EXPECT_EQ(installTrustedCert(kCert).Command,
            "security add-trusted-cert -d -r trustRoot -p ssl -k login.keychain " + kCert);
  EXPECT_EQ(tools.calls(), std::vector<Argv>{securityCall("login.keychain")});
}

}  // namespace
}  // namespace certinstall
