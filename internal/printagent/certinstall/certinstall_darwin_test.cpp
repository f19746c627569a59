/*
 * Drives the macOS installer and remover against fake security, sudo and certutil programs, then
 * compares the results and the exact commands recorded. A response registered under a key sets a
 * program's exit code and output; a program without one succeeds, so cases mostly list just the
 * steps that matter. calls() gives the argument lists in the order they ran, and a command through
 * the fake sudo shows up as one call. Responses must be registered before the code under test
 * runs.
 */
#include "printagent/certinstall/certinstall_darwin.hpp"

#include "printagent/certinstall/fake_tools.hpp"

#include <boost/system/errc.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

namespace certinstall {
namespace {

using namespace testsupport;

// What loginKeychainPath derives from the HOME of /Users/cashier that the tests set; the two must
// change together.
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

// Takes no keychain argument, because the System keychain is the one that the installer writes
// through sudo.
Argv sudoSecurityCall(const std::string& cert = kCert) {
  Argv argv = securityCall(std::string(kSystemKeychain), cert);
  argv.insert(argv.begin(), "sudo");
  return argv;
}

// One run of the installer; want lists, in order, OK, the message, the command, the error text and
// the calls expected.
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
  // The installer also looks for Firefox profiles under this HOME; the expected calls name
  // keychain commands alone, so no profile may be found there.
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
// The same words as kSystemCommand with both paths double-quoted; kCert must be /certs/ca.pem for
// the cases to match.
const std::string kManualCommand =
    R"(sudo security add-trusted-cert -d -r trustRoot -p ssl -k "/Library/Keychains/System.keychain" "/certs/ca.pem")";

// BlankPath runs no program at all. When the login step fails, there is one call, since the System
// step is not reached; output of " \n" trims to nothing, so the fixed text becomes the message and
// the error adds ": exit status 2". When sudo fails, the result is still OK without an error:
// sudo's output is dropped and the manual command takes its place. With quotes in the path, the
// recorded calls hold it raw, as no shell parses them, while the manual command escapes them.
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

// Calls one step without the installer around it, so the message names this keychain alone. The
// recorded call holds the path as a single argument, quotes included.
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

// The label comes from comparing path texts, so a trailing slash is enough to get the login
// keychain's label, even with sudo in use.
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
  // With an empty directory as the search path nothing runs and there is no output, so the fixed
  // text is used, while the error still carries the lookup's code.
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
  // No output is given, so the fixed text is used. The installer would replace this message, hence
  // the direct call to the step.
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
  // In "/Users//cashier/./x/.." the doubled slash and the dot disappear and "x/.." cancels out,
  // leaving /Users/cashier. An empty HOME counts as unset.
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
  // The login step has to fail: otherwise the result would carry the System step's command, which
  // does not show the login path.
  tools.respond("security", 1, "boom");
  EXPECT_EQ(installTrustedCert(kCert).Command,
            "security add-trusted-cert -d -r trustRoot -p ssl -k login.keychain " + kCert);
  EXPECT_EQ(tools.calls(), std::vector<Argv>{securityCall("login.keychain")});
}

const std::string kNickname(kNSSNickname);
const std::string kKeychainsDone =
    "Local CA installed to login + System keychains. Quit Chrome completely (Cmd+Q), reopen, then open "
    "https://127.0.0.1:9110/health";

// Firefox profiles under a temporary home: one Firefox has run in, with its certificate
// database, and one without.
class MacFirefox : public testing::Test {
 protected:
  // The empty cert9.db is the only difference between the two folders, and it decides whether
  // certutil -N is run first to create a database.
  MacFirefox() {
    fs::create_directories(withDatabase_);
    writeFile(fs::path(withDatabase_) / "cert9.db", "");
    fs::create_directories(fresh_);
  }
  ~MacFirefox() override { fs::remove_all(root_); }

  const ScopedEnv home_{"HOME", "/Users/cashier"};
  FakeTools tools_{{"security", "sudo", "certutil"}};
  // Members are built in declaration order: root_ needs tools_, and both profile paths need root_,
  // so these lines must keep their order.
  const fs::path root_ = tools_.root() / "Profiles";
  const std::string withDatabase_ = (root_ / "a1b2.default-release").string();
  const std::string fresh_ = (root_ / "c3d4.second").string();
};

TEST_F(MacFirefox, AFailedProfileIsReportedOnItsOwnLineAndTheNextIsStillTried) {
  // A key may join a program and its first argument with an underscore, so -D and -A of the same
  // certutil get different answers.
  tools_.respond("certutil_-D", 255, "certutil: could not find certificate named");
  tools_.respond("certutil_-A", 1, "certutil: could not open database");
  // The profile without a database fails at -A; the other profile is still done.
  const InstallResult result = installTrustedCert(kCert, {withDatabase_, fresh_});
  EXPECT_TRUE(result.OK);
  EXPECT_FALSE(result.Err.has_value());
  EXPECT_EQ(result.Message, kKeychainsDone + "\nFirefox profile " + withDatabase_ +
                                ": failed: certutil: could not open database\nFirefox profile " + fresh_ +
                                ": failed: certutil: could not open database");
  const std::vector<Argv> calls = tools_.calls();
  // Two keychain calls come first, then -D and -A for the profile with a database, then three for
  // the fresh one, starting with -N: 2 + 2 + 3 = 7.
  ASSERT_EQ(calls.size(), 7U);
  EXPECT_EQ(calls[2], (Argv{"certutil", "-D", "-d", "sql:" + withDatabase_, "-n", kNickname}));
  EXPECT_EQ(calls[3], (Argv{"certutil", "-A", "-d", "sql:" + withDatabase_, "-n", kNickname, "-t", "C,,", "-i", kCert}));
  EXPECT_EQ(calls[4], (Argv{"certutil", "-N", "-d", "sql:" + fresh_, "--empty-password"}));
}

TEST_F(MacFirefox, ProfilesAreInstalledWhenCertutilSucceeds) {
  // A failed -D does not spoil the installation: the profile counts as installed once -A succeeds.
  tools_.respond("certutil_-D", 255);
  const InstallResult result = installTrustedCert(kCert, {withDatabase_});
  EXPECT_EQ(result.Message, kKeychainsDone + "\nFirefox profile " + withDatabase_ + ": installed");
}

TEST_F(MacFirefox, WithoutCertutilTheProfilesAreSkippedWithThePackageToInstall) {
  tools_.hideSystemPrograms();
  fs::remove(tools_.root() / "bin" / "certutil");
  const InstallResult result = installTrustedCert(kCert, {withDatabase_, fresh_});
  EXPECT_TRUE(result.OK);
  EXPECT_EQ(result.Message, kKeychainsDone +
                                "\nFirefox profiles: skipped: certutil not found; install nss with Homebrew (brew "
                                "install nss), then run -install-cert again");
  // Checked before the removal below, which adds keychain calls of its own to the record.
  EXPECT_EQ(tools_.calls(), (std::vector<Argv>{securityCall(kLoginKeychain), sudoSecurityCall()}));
  const UninstallResult removed = uninstallTrustedCertDarwin({withDatabase_});
  EXPECT_EQ(removed.Stores.back(), "Firefox profile " + withDatabase_ +
                                       ": skipped: certutil not found; install nss with Homebrew (brew install nss) "
                                       "to look into it");
}

TEST_F(MacFirefox, AFailedLoginStepWritesNoProfile) {
  tools_.respond("security", 1, "denied");
  const InstallResult result = installTrustedCert(kCert, {withDatabase_});
  EXPECT_FALSE(result.OK);
  EXPECT_EQ(result.Message, "denied");
  EXPECT_EQ(tools_.calls(), std::vector<Argv>{securityCall(kLoginKeychain)}) << "no profile is written";
}

// One run of the remover. The profile lies under a temporary root unknown when the cases are
// built, so they hold a placeholder for it.
struct MacUninstallCase {
  std::string name;
  std::vector<Response> responses;
  std::vector<std::string> stores;  // "PROFILE" stands for the profile's folder
  std::optional<std::string> err;
  std::vector<Argv> calls;
};

void PrintTo(const MacUninstallCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds the parameter alone; TestWithParam would bring in testing::Test a second
// time, next to the one from MacFirefox.
class MacUninstall : public MacFirefox, public testing::WithParamInterface<MacUninstallCase> {};

// Replaces the first placeholder only, 7 being its length: "sql:PROFILE" becomes "sql:" and the
// folder. Text without it comes back unchanged.
std::string withProfile(std::string text, const std::string& profile) {
  if (const auto at = text.find("PROFILE"); at != std::string::npos) {
    text.replace(at, 7, profile);
  }
  return text;
}

TEST_P(MacUninstall, ReportsEachStore) {
  const MacUninstallCase& c = GetParam();
  for (const Response& response : c.responses) {
    tools_.respond(response.key, response.exitCode, response.output);
  }
  const UninstallResult result = uninstallTrustedCertDarwin({withDatabase_});
  std::vector<std::string> stores;
  for (const std::string& store : c.stores) {
    stores.push_back(withProfile(store, withDatabase_));
  }
  EXPECT_EQ(result.Stores, stores);
  // Ends the test on a mismatch, so the error text below is read only when both errors are
  // present.
  ASSERT_EQ(result.Err.has_value(), c.err.has_value()) << (result.Err ? result.Err->message() : "");
  if (c.err) {
    EXPECT_EQ(result.Err->message(), *c.err);
  }
  std::vector<Argv> calls = c.calls;
  for (Argv& call : calls) {
    for (std::string& arg : call) {
      arg = withProfile(arg, withDatabase_);
    }
  }
  EXPECT_EQ(tools_.calls(), calls);
}

// A listing of two certificates, given for both keychains. The SHA-256, class and keychain lines
// must be passed over, which leaves the hashes 1A2B3C and 4D5E6F to delete.
const std::string kFound =
    "keychain: \"/Library/Keychains/System.keychain\"\nSHA-256 hash: 00FF\nSHA-1 hash: 1A2B3C\nclass: 0x80001000\n"
    "SHA-256 hash: 11EE\nSHA-1 hash: 4D5E6F\n";
const Argv kFindLogin{"security", "find-certificate", "-a", "-c", kNickname, "-Z", kLoginKeychain};
const Argv kFindSystem{"security", "find-certificate", "-a", "-c", kNickname, "-Z", std::string(kSystemKeychain)};
// A profile is asked with -L first; when that fails it counts as not installed, and no -D follows.
const Argv kListProfile{"certutil", "-L", "-d", "sql:PROFILE", "-n", kNickname};

Argv deleteCall(const std::string& hash, const std::string& keychain, bool sudo) {
  Argv argv{"security", "delete-certificate", "-Z", hash, "-t", keychain};
  if (sudo) {
    argv.insert(argv.begin(), "sudo");
  }
  return argv;
}

// In the first case each keychain gets one lookup and two deletions, which with the profile's
// lookup makes seven calls. In FoundNowhere a lookup that exits with 44 means not installed rather
// than failed, so nothing is deleted and there is no error. In TheSystemKeychainRefuses the login
// deletion runs without sudo and succeeds; then sudo fails, and the System line shows its trimmed
// output with the command to run by hand. The profile is still looked into, and the error names
// the System keychain alone.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, MacUninstall,
    testing::Values(
        MacUninstallCase{"FoundInBothKeychainsAndNotInTheProfile",
                         {{"security_find-certificate", 0, kFound}, {"certutil_-L", 255, "not found"}},
                         {"login keychain: removed", "System keychain: removed", "Firefox profile PROFILE: not installed"},
                         std::nullopt,
                         {kFindLogin, deleteCall("1A2B3C", kLoginKeychain, false),
                          deleteCall("4D5E6F", kLoginKeychain, false), kFindSystem,
                          deleteCall("1A2B3C", std::string(kSystemKeychain), true),
                          deleteCall("4D5E6F", std::string(kSystemKeychain), true), kListProfile}},
        MacUninstallCase{"FoundNowhere",
                         {{"security_find-certificate", 44,
                           "security: SecKeychainSearchCopyNext: The specified item could not be found in the "
                           "keychain."},
                          {"certutil_-L", 255}},
                         {"login keychain: not installed", "System keychain: not installed",
                          "Firefox profile PROFILE: not installed"},
                         std::nullopt,
                         {kFindLogin, kFindSystem, kListProfile}},
        MacUninstallCase{"TheSystemKeychainRefuses",
                         {{"security_find-certificate", 0, "SHA-1 hash: 1A2B3C\n"},
                          {"sudo", 1, "sudo: 3 incorrect password attempts\n"},
                          {"certutil_-L", 255}},
                         {"login keychain: removed",
                          "System keychain: failed: sudo: 3 incorrect password attempts (run by hand: sudo security "
                          "delete-certificate -Z 1A2B3C -t /Library/Keychains/System.keychain)",
                          "Firefox profile PROFILE: not installed"},
                         "the local CA is still in: System keychain",
                         {kFindLogin, deleteCall("1A2B3C", kLoginKeychain, false), kFindSystem,
                          deleteCall("1A2B3C", std::string(kSystemKeychain), true), kListProfile}}),
    [](const testing::TestParamInfo<MacUninstallCase>& param) { return param.param.name; });

}  // namespace
}  // namespace certinstall
