#include "printagent/certinstall/certinstall.hpp"
#include "printagent/certinstall/certinstall_darwin.hpp"
#include "printagent/certinstall/certinstall_linux.hpp"

#include <boost/system/errc.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace certinstall {
namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

/// Sets an environment variable (or removes it) for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) {
      old_ = old;
    }
    if (value != nullptr) {
      ::setenv(name_.c_str(), value, 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

void writeFile(const fs::path& path, std::string_view contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

/// Stand-ins for system programs, first on PATH: each records its arguments and standard input
/// and answers with the output and exit status set for it (status 0 and no output by default).
/// A response can be set for a program as a whole ("sudo") or for its first argument
/// ("certutil_-D").
class FakeTools {
 public:
  explicit FakeTools(const std::vector<std::string>& programs) {
    char pattern[] = "/tmp/certinstall-test-XXXXXX";
    root_ = ::mkdtemp(pattern);
    fs::create_directories(bin());
    fs::create_directories(log());
    for (const std::string& program : programs) {
      const fs::path script = bin() / program;
      writeFile(script, fmt::format(R"sh(#!/bin/sh
log='{}'
name=$(basename "$0")
n=$(( $(cat "$log/count" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$log/count"
printf '%s\0' "$name" "$@" > "$log/call.$n.argv"
cat > "$log/call.$n.stdin"
key="$name"
[ -f "$log/respond.${{name}}_$1.exit" ] && key="${{name}}_$1"
[ -f "$log/respond.$key.out" ] && cat "$log/respond.$key.out"
exit "$(cat "$log/respond.$key.exit" 2>/dev/null || echo 0)"
)sh",
                                    log().string()));
      fs::permissions(script, fs::perms::owner_all);
    }
    path_.emplace("PATH", (bin().string() + ":/usr/bin:/bin").c_str());
  }
  ~FakeTools() {
    path_.reset();
    fs::remove_all(root_);
  }
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  void respond(const std::string& key, int exitCode, std::string_view output = {}) const {
    writeFile(log() / ("respond." + key + ".exit"), std::to_string(exitCode));
    writeFile(log() / ("respond." + key + ".out"), output);
  }

  /// Every run so far, in order, program name first.
  [[nodiscard]] std::vector<Argv> calls() const {
    std::vector<Argv> all;
    for (int n = 1; fs::exists(callFile(n, "argv")); ++n) {
      Argv argv;
      std::string field;
      for (const char c : readFile(callFile(n, "argv"))) {
        if (c == '\0') {
          argv.push_back(std::move(field));
          field.clear();
        } else {
          field.push_back(c);
        }
      }
      all.push_back(std::move(argv));
    }
    return all;
  }

  /// What the runs got on standard input, concatenated.
  [[nodiscard]] std::string stdinBytes() const {
    std::string bytes;
    for (int n = 1; fs::exists(callFile(n, "stdin")); ++n) {
      bytes += readFile(callFile(n, "stdin"));
    }
    return bytes;
  }

  [[nodiscard]] fs::path root() const { return root_; }

 private:
  [[nodiscard]] fs::path bin() const { return root_ / "bin"; }
  [[nodiscard]] fs::path log() const { return root_ / "log"; }
  [[nodiscard]] fs::path callFile(int n, const char* kind) const {
    return log() / fmt::format("call.{}.{}", n, kind);
  }

  fs::path root_;
  std::optional<ScopedEnv> path_;
};

struct Response {
  std::string key;
  int exitCode = 0;
  std::string output;
};

struct Expected {
  bool ok = false;
  std::string message;
  std::string command;
  std::optional<std::string> err;
  std::vector<Argv> calls;
};

void expectResult(const InstallResult& result, const Expected& want, const FakeTools& tools) {
  EXPECT_EQ(result.OK, want.ok);
  EXPECT_EQ(result.Message, want.message);
  EXPECT_EQ(result.Command, want.command);
  ASSERT_EQ(result.Err.has_value(), want.err.has_value()) << (result.Err ? result.Err->message() : "no error");
  if (want.err) {
    EXPECT_EQ(result.Err->message(), *want.err);
  }
  EXPECT_EQ(tools.calls(), want.calls);
  EXPECT_EQ(tools.stdinBytes(), "");
}

// ---- macOS keychains ----

const std::string kLoginKeychain = "/Users/cashier/Library/Keychains/login.keychain-db";
const std::string kCert = "/certs/ca.pem";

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
  char pattern[] = "/tmp/certinstall-empty-XXXXXX";
  const fs::path empty = ::mkdtemp(pattern);
  const ScopedEnv path("PATH", empty.c_str());
  const InstallResult result = installTrustedCert(kCert);
  fs::remove_all(empty);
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

TEST(FormatResult, KeepsTheCauseBehindTheMessage) {
  const base::Error cause("exit status 1", boost::system::errc::make_error_code(boost::system::errc::permission_denied));
  const InstallResult result = formatResult("denied", "security x", cause);
  EXPECT_FALSE(result.OK);
  EXPECT_EQ(result.Message, "denied");
  EXPECT_EQ(result.Command, "security x");
  ASSERT_TRUE(result.Err.has_value());
  EXPECT_EQ(result.Err->message(), "denied: exit status 1");
  EXPECT_EQ(result.Err->cause(), boost::system::errc::permission_denied);
}

// ---- Linux trust stores ----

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
