#include "printagent/tls_cert.hpp"

#include "printagent/certinstall/certinstall.hpp"
#include "printagent/tls.hpp"
#include "printagent/tls_cert_test_support.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <map>
#include <regex>

namespace printagent {
namespace {

using testing::HasSubstr;
using testing::StartsWith;
using namespace testsupport;

// ---- the certificate directory ----

struct CertDirCase {
  const char* home;
  const char* xdgConfigHome;
  std::string want;  // empty: the "$HOME is not defined" error
};

TEST(DefaultCertDir, FollowsHomeAndTheConfigurationDirectory) {
#ifdef __APPLE__
  const std::vector<CertDirCase> cases{
      {"/Users/cashier", nullptr, "/Users/cashier/Library/Application Support/brelin-print-agent"},
      {"/Users/cashier/", "/xdg", "/Users/cashier/Library/Application Support/brelin-print-agent"},
      {"", nullptr, ""},
      {nullptr, "/xdg", ""},
  };
#else
  const std::vector<CertDirCase> cases{
      {"/home/cashier", nullptr, "/home/cashier/.config/brelin-print-agent"},
      {"/home/cashier/", nullptr, "/home/cashier/.config/brelin-print-agent"},
      {"/home//cashier/./tmp/..", nullptr, "/home/cashier/.config/brelin-print-agent"},
      {"/home/cashier", "/xdg/config/", "/xdg/config/brelin-print-agent"},
      {nullptr, "/xdg//config/./x/..", "/xdg/config/brelin-print-agent"},
      // The XDG rules call a relative path invalid: it is ignored.
      {"/home/cashier", "config", "/home/cashier/.config/brelin-print-agent"},
      {"/home/cashier", "", "/home/cashier/.config/brelin-print-agent"},
      {nullptr, "config", ""},
      {nullptr, nullptr, ""},
      {"", nullptr, ""},
  };
#endif
  for (const CertDirCase& c : cases) {
    const ScopedEnv home("HOME", c.home);
    const ScopedEnv xdg("XDG_CONFIG_HOME", c.xdgConfigHome);
    const auto dir = DefaultCertDir();
    const std::string label = fmt::format("HOME={} XDG_CONFIG_HOME={}", c.home ? c.home : "(unset)",
                                          c.xdgConfigHome ? c.xdgConfigHome : "(unset)");
    if (c.want.empty()) {
      ASSERT_FALSE(dir.has_value()) << label;
      EXPECT_EQ(dir.error().message(), "$HOME is not defined") << label;
    } else {
      ASSERT_TRUE(dir.has_value()) << label << ": " << dir.error().message();
      EXPECT_EQ(*dir, c.want) << label;
    }
  }
}

TEST(EnsureLocalhostCert, BlankDirectoryMeansTheDefaultOne) {
  const TempDir home;
  const ScopedEnv homeEnv("HOME", home.path().c_str());
  const ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  const auto dir = DefaultCertDir();
  ASSERT_TRUE(dir.has_value());
  const auto paths = EnsureLocalhostCert(" \t", {}, false);
  ASSERT_TRUE(paths.has_value()) << paths.error().message();
  EXPECT_EQ(paths->certPath, *dir + "/cert.pem");
  EXPECT_EQ(paths->keyPath, *dir + "/key.pem");
  EXPECT_EQ(paths->caPath, *dir + "/ca.pem");
  EXPECT_TRUE(fileExists(*dir + "/ca-key.pem"));

  const ScopedEnv noHome("HOME", nullptr);
  const auto failed = EnsureLocalhostCert("", {}, false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "$HOME is not defined");
}

TEST(FileExists, IsTrueOnlyForNonDirectories) {
  const TempDir dir;
  writeFile(dir / "file", "x");
  ::mkdir((dir / "sub").c_str(), 0700);
  ::symlink((dir / "file").c_str(), (dir / "link").c_str());
  ::symlink((dir / "sub").c_str(), (dir / "dirlink").c_str());
  ::symlink((dir / "gone").c_str(), (dir / "dangling").c_str());
  EXPECT_TRUE(fileExists(dir / "file"));
  EXPECT_TRUE(fileExists(dir / "link"));
  EXPECT_TRUE(fileExists("/dev/null"));
  EXPECT_FALSE(fileExists(dir / "sub"));
  EXPECT_FALSE(fileExists(dir / "dirlink"));
  EXPECT_FALSE(fileExists(dir / "dangling"));
  EXPECT_FALSE(fileExists(dir / "missing"));
  EXPECT_FALSE(fileExists(dir / "file" / "below"));
}

// ---- SAN lists and addresses ----

TEST(ParseSANList, TrimsAndDropsBlankPieces) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
      {" a , ,b,, ", {"a", "b"}},
      {"", {}},
      {"   ", {}},
      {",,,", {}},
      {"pos.local", {"pos.local"}},
      {"b,a,b", {"b", "a", "b"}},
      {"\u3000pos.local\u00a0,\t10.0.0.5\n", {"pos.local", "10.0.0.5"}},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(parseSANList(text), want) << base::Quote(text);
  }
}

TEST(BuildTLSSANs, AddsTheLANAddressesOnlyForAllInterfaces) {
  std::vector<std::string> withLAN{"pos.local"};
  for (const std::string& address : LocalIPv4SANs()) {
    withLAN.push_back(address);
  }
  EXPECT_EQ(BuildTLSSANs("0.0.0.0", "pos.local"), withLAN);
  EXPECT_EQ(BuildTLSSANs(" 0.0.0.0\t", " pos.local ,"), withLAN);
  for (const char* bindHost : {"127.0.0.1", "::", "0.0.0.0:9110", "", "localhost"}) {
    EXPECT_EQ(BuildTLSSANs(bindHost, "pos.local"), std::vector<std::string>{"pos.local"}) << bindHost;
  }
  EXPECT_EQ(BuildTLSSANs("127.0.0.1", "a,a"), (std::vector<std::string>{"a", "a"}));
}

IPAddress v4(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
  IPAddress ip;
  ip.bytes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d};
  return ip;
}

IPAddress v6(std::initializer_list<unsigned char> bytes) {
  IPAddress ip;
  std::copy(bytes.begin(), bytes.end(), ip.bytes.begin());
  return ip;
}

TEST(ParseIP, AcceptsOnlyStrictTextForms) {
  const IPAddress loopback6 = v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  const std::vector<std::pair<std::string, std::optional<IPAddress>>> cases{
      {"192.168.1.23", v4(192, 168, 1, 23)},
      {"0.0.0.0", v4(0, 0, 0, 0)},
      {"255.255.255.255", v4(255, 255, 255, 255)},
      {"::ffff:192.168.1.23", v4(192, 168, 1, 23)},
      {"::FFFF:c0a8:117", v4(192, 168, 1, 23)},
      {"::1", loopback6},
      {"0:0:0:0:0:0:0:1", loopback6},
      {"fe80::1", v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
      {"::", v6({})},
      {"192.168.001.5", std::nullopt},
      {"01.2.3.4", std::nullopt},
      {"1.2.3.00", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1..3.4", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {"+1.2.3.4", std::nullopt},
      {"fe80::1%en0", std::nullopt},
      {"::ffff:192.168.001.5", std::nullopt},
      {"[::1]", std::nullopt},
      {"1:2:3:4:5:6:7:8:9", std::nullopt},
      {"localhost", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(parseIP(text), want) << text;
  }
  EXPECT_TRUE(parseIP("::ffff:1.2.3.4")->isV4());
  EXPECT_FALSE(parseIP("::1.2.3.4")->isV4());
  EXPECT_EQ(parseIP("10.0.0.5")->sanBytes().size(), 4u);
  EXPECT_EQ(parseIP("fe80::1")->sanBytes().size(), 16u);
}

TEST(AppendUniqueIP, ComparesAddressesNotText) {
  std::vector<IPAddress> list{*parseIP("127.0.0.1"), *parseIP("::1")};
  for (const char* same : {"127.0.0.1", "::ffff:127.0.0.1", "0:0:0:0:0:0:0:1", "::0:1"}) {
    appendUniqueIP(list, *parseIP(same));
  }
  EXPECT_EQ(list.size(), 2u);
  appendUniqueIP(list, *parseIP("::ffff:10.0.0.5"));
  appendUniqueIP(list, *parseIP("10.0.0.5"));
  EXPECT_EQ(list, (std::vector<IPAddress>{*parseIP("127.0.0.1"), *parseIP("::1"), v4(10, 0, 0, 5)}));
}

// ---- the issued certificates, read with the openssl tool ----

class IssuedCertificates : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_ / "a" / "b" / "certs";
    before_ = std::time(nullptr);
    auto paths = EnsureLocalhostCert(dir_.string(),
                                     {"192.168.1.23", "pos.local", "192.168.1.23", " POS.local", " ", "fe80::1",
                                      "::ffff:10.0.0.5", "192.168.001.5", "localhost", "::1"},
                                     false);
    after_ = std::time(nullptr);
    ASSERT_TRUE(paths.has_value()) << paths.error().message();
    paths_ = *paths;
  }

  TempDir tmp_;
  std::filesystem::path dir_;
  CertPaths paths_;
  std::time_t before_ = 0;
  std::time_t after_ = 0;
};

TEST_F(IssuedCertificates, ReturnsThePathsInTheDirectory) {
  EXPECT_EQ(paths_.certPath, (dir_ / "cert.pem").string());
  EXPECT_EQ(paths_.keyPath, (dir_ / "key.pem").string());
  EXPECT_EQ(paths_.caPath, (dir_ / "ca.pem").string());
}

TEST_F(IssuedCertificates, HaveExactlyTheirProfiles) {
  const std::string keyId = subjectKeyIdFromPublicKey(paths_.caPath, tmp_.path());
  struct Case {
    std::string path;
    std::string subject;
    std::string extensions;
    std::string basicConstraintsDER;  // cA TRUE for the CA; left out (an empty SEQUENCE) for the server
  };
  const std::vector<Case> cases{
      {paths_.caPath, "O = Brelin, CN = Brelin Print Agent Local CA",
       "X509v3 Key Usage: critical\n"
       "    Certificate Sign, CRL Sign\n"
       "X509v3 Basic Constraints: critical\n"
       "    CA:TRUE\n"
       "X509v3 Subject Key Identifier:\n"
       "    " + keyId + "\n",
       "30030101FF"},
      {paths_.certPath, "O = Brelin, CN = Brelin Print Agent",
       "X509v3 Key Usage: critical\n"
       "    Digital Signature, Key Encipherment\n"
       "X509v3 Extended Key Usage:\n"
       "    TLS Web Server Authentication\n"
       "X509v3 Basic Constraints: critical\n"
       "    CA:FALSE\n"
       "X509v3 Authority Key Identifier:\n"
       "    " + keyId + "\n"
       "X509v3 Subject Alternative Name:\n"
       "    DNS:localhost, DNS:pos.local, DNS:POS.local, DNS:192.168.001.5, IP Address:127.0.0.1, "
       "IP Address:0:0:0:0:0:0:0:1, IP Address:192.168.1.23, IP Address:FE80:0:0:0:0:0:0:1, IP Address:10.0.0.5\n",
       "3000"},
  };
  for (const Case& c : cases) {
    const std::string text = openssl({"x509", "-in", c.path, "-noout", "-text"});
    EXPECT_THAT(text, HasSubstr("Version: 3 (0x2)")) << c.path;
    EXPECT_THAT(text, HasSubstr("Signature Algorithm: ecdsa-with-SHA256")) << c.path;
    EXPECT_THAT(text, HasSubstr("Issuer: O = Brelin, CN = Brelin Print Agent Local CA\n")) << c.path;
    EXPECT_THAT(text, HasSubstr("Subject: " + c.subject + "\n")) << c.path;
    EXPECT_THAT(text, HasSubstr("ASN1 OID: prime256v1")) << c.path;
    EXPECT_EQ(extensionsOf(text), c.extensions) << c.path;
    const std::string der = openssl({"asn1parse", "-in", c.path});
    EXPECT_THAT(der, testing::ContainsRegex(":X509v3 Basic Constraints\n.*BOOLEAN +:255\n.*\\[HEX DUMP\\]:" +
                                            c.basicConstraintsDER + "\n"))
        << c.path;
  }
  // The authority key identifier holds the key identifier [0] alone.
  EXPECT_THAT(openssl({"asn1parse", "-in", paths_.certPath}),
              testing::ContainsRegex("\\[HEX DUMP\\]:30168014[0-9A-F]{40}\n"));
}

TEST_F(IssuedCertificates, ServerCertificateVerifiesForItsNames) {
  EXPECT_EQ(openssl({"verify", "-CAfile", paths_.caPath, paths_.certPath}), paths_.certPath + ": OK\n");
  for (const std::vector<std::string>& check :
       {std::vector<std::string>{"-verify_hostname", "localhost"}, {"-verify_hostname", "pos.local"},
        {"-verify_ip", "127.0.0.1"}, {"-verify_ip", "::1"}, {"-verify_ip", "192.168.1.23"}, {"-verify_ip", "10.0.0.5"}}) {
    std::vector<std::string> args{"verify", "-purpose", "sslserver", "-CAfile", paths_.caPath};
    args.insert(args.end(), check.begin(), check.end());
    args.push_back(paths_.certPath);
    EXPECT_EQ(openssl(args), paths_.certPath + ": OK\n") << check[1];
  }
  std::vector<std::string> wrong{"verify", "-CAfile", paths_.caPath, "-verify_ip", "192.168.1.24", paths_.certPath};
  EXPECT_FALSE(opensslRun(wrong).status.has_value());
}

TEST_F(IssuedCertificates, SerialsAreRandomPositiveAndBelow2To128) {
  std::set<std::string> serials;
  for (const std::string& path : {paths_.caPath, paths_.certPath}) {
    const std::string serial = openssl({"x509", "-in", path, "-noout", "-serial"});
    ASSERT_THAT(serial, testing::MatchesRegex("serial=[0-9A-F]{1,32}\n"));
    serials.insert(serial);
    EXPECT_THAT(openssl({"asn1parse", "-in", path}), testing::ContainsRegex("prim: INTEGER +:[0-9A-F]+\n"));
  }
  ASSERT_TRUE(EnsureLocalhostCert(dir_.string(), {}, true).has_value());
  serials.insert(openssl({"x509", "-in", paths_.certPath, "-noout", "-serial"}));
  EXPECT_EQ(serials.size(), 3u);
}

TEST_F(IssuedCertificates, ValidityStartsAnHourBackFromOneClockReading) {
  struct Case {
    std::string path;
    long long span;
  };
  for (const Case& c : {Case{paths_.caPath, 3650LL * 86400 + 3600}, Case{paths_.certPath, 825LL * 86400 + 3600}}) {
    const auto [notBefore, notAfter] = validityOf(c.path);
    EXPECT_GE(notBefore, before_ - 3600) << c.path;
    EXPECT_LE(notBefore, after_ - 3600) << c.path;
    EXPECT_EQ(notAfter - notBefore, c.span) << c.path;
  }
}

TEST_F(IssuedCertificates, KeysAreSEC1AndBelongToTheirCertificates) {
  for (const auto& [keyPath, certPath] : {std::pair{paths_.keyPath, paths_.certPath},
                                          std::pair{(dir_ / "ca-key.pem").string(), paths_.caPath}}) {
    const std::string der = openssl({"asn1parse", "-in", keyPath});
    EXPECT_THAT(der, testing::ContainsRegex("d=1 +hl=2 l= +1 prim: INTEGER +:01\n"));
    EXPECT_THAT(der, testing::ContainsRegex("d=1 +hl=2 l= +32 prim: OCTET STRING"));
    EXPECT_THAT(der, HasSubstr("cont [ 0 ]"));
    EXPECT_THAT(der, HasSubstr("prim: OBJECT            :prime256v1"));
    EXPECT_THAT(der, HasSubstr("cont [ 1 ]"));
    EXPECT_EQ(openssl({"pkey", "-in", keyPath, "-pubout"}), openssl({"x509", "-in", certPath, "-noout", "-pubkey"}));
  }
}

TEST_F(IssuedCertificates, FilesHoldOnePEMBlockWith64CharacterLines) {
  const std::map<std::string, std::string> labels{
      {"cert.pem", "CERTIFICATE"}, {"ca.pem", "CERTIFICATE"}, {"key.pem", "EC PRIVATE KEY"}, {"ca-key.pem", "EC PRIVATE KEY"}};
  for (const auto& [name, label] : labels) {
    expectSinglePEMBlock(readFile(dir_ / name), label);
  }
}

TEST_F(IssuedCertificates, NewFilesAre0600InNew0700Directories) {
  for (const auto& d : {tmp_ / "a", tmp_ / "a" / "b", dir_}) {
    EXPECT_EQ(modeOf(d), 0700u) << d;
  }
  for (const char* name : {"cert.pem", "key.pem", "ca.pem", "ca-key.pem"}) {
    EXPECT_EQ(modeOf(dir_ / name), 0600u) << name;
  }
  EXPECT_EQ(filesIn(dir_), (std::set<std::string>{"ca-key.pem", "ca.pem", "cert.pem", "key.pem"}));
}

TEST(EnsureLocalhostCert, KeepsTheModesOfExistingFilesAndDirectory) {
  const TempDir tmp;
  const auto dir = tmp / "certs";
  ::mkdir(dir.c_str(), 0755);
  ::chmod(dir.c_str(), 0755);
  ASSERT_TRUE(EnsureLocalhostCert(dir.string(), {}, false).has_value());
  const std::string oldCA = readFile(dir / "ca.pem");
  ::chmod((dir / "ca.pem").c_str(), 0644);
  ::chmod((dir / "cert.pem").c_str(), 0640);
  std::filesystem::remove(dir / "ca-key.pem");

  ASSERT_TRUE(EnsureLocalhostCert(dir.string(), {}, false).has_value());
  EXPECT_NE(readFile(dir / "ca.pem"), oldCA);
  EXPECT_EQ(modeOf(dir), 0755u);
  EXPECT_EQ(modeOf(dir / "ca.pem"), 0644u);
  EXPECT_EQ(modeOf(dir / "cert.pem"), 0640u);
  EXPECT_EQ(modeOf(dir / "ca-key.pem"), 0600u);
  EXPECT_EQ(modeOf(dir / "key.pem"), 0600u);
  EXPECT_EQ(filesIn(dir), (std::set<std::string>{"ca-key.pem", "ca.pem", "cert.pem", "key.pem"}));
}

TEST(EnsureLocalhostCert, ReplacesTheTargetOfASymlinkedFile) {
  const TempDir tmp;
  ASSERT_TRUE(EnsureLocalhostCert(tmp.path().string(), {}, false).has_value());
  const auto elsewhere = tmp / "elsewhere.pem";
  std::filesystem::rename(tmp / "cert.pem", elsewhere);
  ::symlink(elsewhere.c_str(), (tmp / "cert.pem").c_str());
  const std::string old = readFile(elsewhere);
  ASSERT_TRUE(EnsureLocalhostCert(tmp.path().string(), {}, true).has_value());
  EXPECT_TRUE(std::filesystem::is_symlink(tmp / "cert.pem"));
  EXPECT_NE(readFile(elsewhere), old);
}

// ---- which files change when ----

const std::vector<std::string> kFiles{"cert.pem", "key.pem", "ca.pem", "ca-key.pem"};

std::map<std::string, std::optional<std::string>> snapshot(const std::filesystem::path& dir) {
  std::map<std::string, std::optional<std::string>> contents;
  for (const std::string& name : kFiles) {
    contents[name] = std::filesystem::is_regular_file(dir / name) ? std::optional(readFile(dir / name)) : std::nullopt;
  }
  return contents;
}

struct ChangeCase {
  std::string name;
  std::function<void(const std::filesystem::path& dir)> prepare;
  bool force;
  std::set<std::string> changed;
  std::string error;  // a part of the expected error; empty for success
};

// Test names in listings show the case name, not its bytes.
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class FileChanges : public testing::TestWithParam<ChangeCase> {};

TEST_P(FileChanges, TouchOnlyTheFilesThatMustChange) {
  const ChangeCase& c = GetParam();
  const TempDir tmp;
  const auto dir = tmp / "certs";
  ASSERT_TRUE(EnsureLocalhostCert(dir.string(), {}, false).has_value());
  c.prepare(dir);
  const auto before = snapshot(dir);

  const auto result = EnsureLocalhostCert(dir.string(), {"pos.local"}, c.force);

  const auto after = snapshot(dir);
  std::set<std::string> changed;
  for (const std::string& name : kFiles) {
    if (before.at(name) != after.at(name)) {
      changed.insert(name);
    }
  }
  EXPECT_EQ(changed, c.changed);
  if (!c.error.empty()) {
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error().message(), HasSubstr(c.error));
    return;
  }
  ASSERT_TRUE(result.has_value()) << result.error().message();
  if (c.changed.contains("cert.pem")) {
    EXPECT_EQ(openssl({"verify", "-CAfile", result->caPath, result->certPath}), result->certPath + ": OK\n");
  }
  EXPECT_EQ(filesIn(dir), (std::set<std::string>{"ca-key.pem", "ca.pem", "cert.pem", "key.pem"}));
}

auto removeFile(const char* name) {
  return [name](const std::filesystem::path& dir) { std::filesystem::remove(dir / name); };
}

auto replaceFile(const char* name, const std::string& contents, const char* alsoRemove = nullptr) {
  return [=](const std::filesystem::path& dir) {
    writeFile(dir / name, contents);
    if (alsoRemove != nullptr) {
      std::filesystem::remove(dir / alsoRemove);
    }
  };
}

const std::set<std::string> kServerFiles{"cert.pem", "key.pem"};
const std::set<std::string> kAllFiles{"cert.pem", "key.pem", "ca.pem", "ca-key.pem"};

INSTANTIATE_TEST_SUITE_P(
    EnsureLocalhostCert, FileChanges,
    testing::Values(
        ChangeCase{"AllPresent", [](const auto&) {}, false, {}, ""},
        ChangeCase{"AllPresentWithDamagedCert", replaceFile("cert.pem", "not a certificate"), false, {}, ""},
        ChangeCase{"AllPresentForced", [](const auto&) {}, true, kServerFiles, ""},
        ChangeCase{"CertMissing", removeFile("cert.pem"), false, kServerFiles, ""},
        ChangeCase{"KeyMissing", removeFile("key.pem"), false, kServerFiles, ""},
        ChangeCase{"CAMissing", removeFile("ca.pem"), false, kAllFiles, ""},
        ChangeCase{"CAKeyMissing", removeFile("ca-key.pem"), false, kAllFiles, ""},
        ChangeCase{"CAKeyMissingForced", removeFile("ca-key.pem"), true, kAllFiles, ""},
        ChangeCase{"CAKeyWithoutPEMBlock", replaceFile("ca-key.pem", "just text\n"), true, {}, "invalid CA key pem"},
        ChangeCase{"CAKeyWithoutPEMBlockAndCertMissing", replaceFile("ca-key.pem", "", "cert.pem"), false, {},
                   "invalid CA key pem"},
        ChangeCase{"CAKeyInPKCS8", [](const auto& dir) { toPKCS8(dir / "ca-key.pem"); }, true, {}, "PKCS #8"},
        ChangeCase{"CACertWithoutPEMBlock", replaceFile("ca.pem", "text"), true, {}, "invalid CA cert pem"},
        ChangeCase{"CACertUnparsable",
                   replaceFile("ca.pem", "-----BEGIN CERTIFICATE-----\nMAMCAQE=\n-----END CERTIFICATE-----\n"), true,
                   {}, "d2i_X509"},
        ChangeCase{"CAKeyUnderAnotherLabel", [](const auto& dir) { relabel(dir / "ca-key.pem", "PRIVATE KEY"); }, true,
                   kServerFiles, ""},
        ChangeCase{"CACertWithTextAroundAndASecondBlock",
                   [](const auto& dir) {
                     const std::string ca = readFile(dir / "ca.pem");
                     writeFile(dir / "ca.pem", "a comment\n" + ca + readFile(dir / "cert.pem") + "trailer");
                   },
                   true, kServerFiles, ""}),
    [](const testing::TestParamInfo<ChangeCase>& param) { return param.param.name; });

TEST(EnsureLocalhostCert, CADirectoryInPlaceOfCAFileFailsWhenWriting) {
  const TempDir tmp;
  ::mkdir((tmp / "ca.pem").c_str(), 0700);
  const auto result = EnsureLocalhostCert(tmp.path().string(), {}, false);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "open " + (tmp / "ca.pem").string() + ": Is a directory");
  EXPECT_EQ(filesIn(tmp.path()), std::set<std::string>{"ca.pem"});
}

TEST(EnsureLocalhostCert, UncreatableDirectoryFails) {
  const TempDir tmp;
  writeFile(tmp / "file", "");
  const auto result = EnsureLocalhostCert((tmp / "file" / "certs").string(), {}, false);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "mkdir " + (tmp / "file").string() + ": Not a directory");
}

TEST(EnsureLocalhostCert, NonASCIINameFailsAfterTheCAIsWritten) {
  for (const auto& [name, quoted] : {std::pair<std::string, std::string>{"café.local", "\"café.local\""},
                                     {"pos\u200b.local", "\"pos\\u200b.local\""}}) {
    const TempDir tmp;
    const auto result = EnsureLocalhostCert(tmp.path().string(), {"pos.local", name}, false);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "x509: " + quoted + " cannot be encoded as an IA5String");
    EXPECT_EQ(filesIn(tmp.path()), (std::set<std::string>{"ca-key.pem", "ca.pem"}));
  }
}

TEST(EnsureLocalhostCert, CAKeyOfAnotherCAFailsToSign) {
  const TempDir tmp;
  ASSERT_TRUE(EnsureLocalhostCert(tmp.path().string(), {}, false).has_value());
  openssl({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", (tmp / "ca-key.pem").string()});
  std::filesystem::remove(tmp / "cert.pem");
  const std::string key = readFile(tmp / "key.pem");

  const auto result = EnsureLocalhostCert(tmp.path().string(), {}, false);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "x509: provided PrivateKey doesn't match parent's PublicKey");
  EXPECT_FALSE(std::filesystem::exists(tmp / "cert.pem"));
  EXPECT_EQ(readFile(tmp / "key.pem"), key);
}

TEST(EnsureLocalhostCert, IssuesFromAForeignP384CA) {
  struct Case {
    std::string name;
    std::vector<std::string> extraArgs;
    bool caHasKeyId;
  };
  for (const Case& c : {Case{"with key id", {}, true},
                        Case{"without key id",
                             {"-addext", "subjectKeyIdentifier=none", "-addext", "authorityKeyIdentifier=none"},
                             false}}) {
    const TempDir tmp;
    const std::string caKey = (tmp / "ca-key.pem").string();
    const std::string ca = (tmp / "ca.pem").string();
    openssl({"ecparam", "-name", "secp384r1", "-genkey", "-noout", "-out", caKey});
    std::vector<std::string> req{"req", "-x509", "-new", "-key", caKey, "-subj", "/O=Shop/CN=Shop CA", "-days", "30",
                                 "-out", ca};
    req.insert(req.end(), c.extraArgs.begin(), c.extraArgs.end());
    openssl(req);

    const auto result = EnsureLocalhostCert(tmp.path().string(), {}, false);
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
    const std::string text = openssl({"x509", "-in", result->certPath, "-noout", "-text"});
    EXPECT_THAT(text, HasSubstr("Signature Algorithm: ecdsa-with-SHA384")) << c.name;
    EXPECT_THAT(text, HasSubstr("Issuer: O = Shop, CN = Shop CA\n")) << c.name;
    EXPECT_EQ(text.find("Authority Key Identifier") != std::string::npos, c.caHasKeyId) << c.name;
    EXPECT_EQ(openssl({"verify", "-CAfile", ca, result->certPath}), result->certPath + ": OK\n") << c.name;
  }
}

// ---- the CA loader ----

TEST(LoadCA, ReportsUnreadableFilesWithTheirPath) {
  const TempDir tmp;
  const auto missing = loadCA((tmp / "ca-key.pem").string(), (tmp / "ca.pem").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + (tmp / "ca-key.pem").string() + ": No such file or directory");

  ASSERT_TRUE(loadOrCreateCA((tmp / "ca-key.pem").string(), (tmp / "ca.pem").string(), false).has_value());
  const auto noCert = loadCA((tmp / "ca-key.pem").string(), (tmp / "none.pem").string());
  ASSERT_FALSE(noCert.has_value());
  EXPECT_THAT(noCert.error().message(), StartsWith("open " + (tmp / "none.pem").string()));
}

TEST(LoadCA, LoadsWhatLoadOrCreateCAWrote) {
  const TempDir tmp;
  const std::string keyPath = (tmp / "ca-key.pem").string();
  const std::string certPath = (tmp / "ca.pem").string();
  const auto made = loadOrCreateCA(keyPath, certPath, false);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  const auto loaded = loadOrCreateCA(keyPath, certPath, false);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(X509_cmp(made->cert.get(), loaded->cert.get()), 0);
  EXPECT_EQ(EVP_PKEY_eq(made->key.get(), loaded->key.get()), 1);

  const auto renewed = loadOrCreateCA(keyPath, certPath, true);
  ASSERT_TRUE(renewed.has_value());
  EXPECT_NE(X509_cmp(made->cert.get(), renewed->cert.get()), 0);
}

TEST(WritePEMCert, FailsInAMissingDirectoryAndLeavesNothing) {
  const TempDir tmp;
  const unsigned char der[] = {0x30, 0x00};
  const auto status = writePEMCert((tmp / "missing" / "ca.pem").string(), der);
  ASSERT_FALSE(status.has_value());
  EXPECT_THAT(status.error().message(), StartsWith("open " + (tmp / "missing" / "ca.pem").string() + ": "));
  EXPECT_TRUE(filesIn(tmp.path()).empty());
}

TEST(WritePEMCert, WritesTheExactPEMForm) {
  const TempDir tmp;
  std::vector<unsigned char> der(100);
  for (std::size_t i = 0; i < der.size(); ++i) {
    der[i] = static_cast<unsigned char>(i);
  }
  ASSERT_TRUE(writePEMCert((tmp / "x.pem").string(), der).has_value());
  EXPECT_EQ(readFile(tmp / "x.pem"),
            "-----BEGIN CERTIFICATE-----\n"
            "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v\n"
            "MDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5f\n"
            "YGFiYw==\n"
            "-----END CERTIFICATE-----\n");
}

// ---- SAN checks on an existing certificate ----

TEST(CertMissingSANs, AnswersForTheCertificateFile) {
  const TempDir tmp;
  const auto certDir = tmp / "certs";
  const auto paths = EnsureLocalhostCert(certDir.string(), {"192.168.1.23", "POS.local"}, false);
  ASSERT_TRUE(paths.has_value());
  writeFile(tmp / "text.pem", "no pem block here\n");
  writeFile(tmp / "garbage.pem", "-----BEGIN CERTIFICATE-----\nMAMCAQE=\n-----END CERTIFICATE-----\n");
  ::mkdir((tmp / "dir.pem").c_str(), 0700);

  struct Case {
    std::string path;
    std::vector<std::string> sans;
    bool missing;
  };
  const std::string cert = paths->certPath;
  const std::vector<Case> cases{
      {(tmp / "absent.pem").string(), {"192.168.1.24"}, false},
      {(tmp / "dir.pem").string(), {"192.168.1.24"}, false},
      {(tmp / "text.pem").string(), {}, true},
      {(tmp / "garbage.pem").string(), {}, true},
      {cert, {"192.168.1.23"}, false},
      {cert, {"::ffff:192.168.1.23"}, false},
      {cert, {"192.168.1.24"}, true},
      {cert, {"pos.local"}, true},
      {cert, {" POS.local\t", "", " "}, false},
      {cert, {}, false},
      {cert, {"localhost", "127.0.0.1", "::1", "0:0:0:0:0:0:0:1"}, false},
      {cert, {"POS.local", "10.0.0.5"}, true},
      {cert, {"192.168.001.23"}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CertMissingSANs(c.path, c.sans), c.missing) << c.path << " " << base::QuoteList(c.sans);
  }
}

}  // namespace
}  // namespace printagent
