#include "printagent/certs/cert_dir.hpp"

#include "printagent/certs/test_support.hpp"

#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <set>

namespace printagent {
namespace {

using testing::HasSubstr;
using namespace testsupport;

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
    std::string basicConstraintsDER;  // cA TRUE and a path length of 0 for the CA; left out for the server
  };
  const std::vector<Case> cases{
      {paths_.caPath, "O = Brelin, CN = Brelin Print Agent Local CA",
       "X509v3 Key Usage: critical\n"
       "    Certificate Sign, CRL Sign\n"
       "X509v3 Basic Constraints: critical\n"
       "    CA:TRUE, pathlen:0\n"
       "X509v3 Subject Key Identifier:\n"
       "    " + keyId + "\n",
       "30060101FF020100"},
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

// A link in place of any of the four files is refused before anything is read or written, even
// when issuing is forced; the link and what it points at stay as they were.
TEST(EnsureLocalhostCert, RefusesASymlinkedFileAndLeavesItsTargetAlone) {
  for (const std::string name : {"cert.pem", "key.pem", "ca.pem", "ca-key.pem"}) {
    const TempDir tmp;
    const auto dir = tmp / "certs";
    ASSERT_TRUE(EnsureLocalhostCert(dir.string(), {}, false).has_value());
    const auto elsewhere = tmp / "elsewhere.pem";
    std::filesystem::rename(dir / name, elsewhere);
    ::symlink(elsewhere.c_str(), (dir / name).c_str());
    const std::string old = readFile(elsewhere);
    const auto before = filesIn(dir);
    for (const bool force : {false, true}) {
      const auto result = EnsureLocalhostCert(dir.string(), {}, force);
      ASSERT_FALSE(result.has_value()) << name;
      const std::string link = (dir / name).string();
      EXPECT_EQ(result.error().message(),
                fmt::format("{} is a symbolic link; the agent never uses its files through one; run: rm {}", link, link));
    }
    EXPECT_TRUE(std::filesystem::is_symlink(dir / name)) << name;
    EXPECT_EQ(readFile(elsewhere), old) << name;
    EXPECT_EQ(filesIn(dir), before) << name;
  }
}

TEST(EnsureLocalhostCert, NonASCIINameFailsAfterTheCAIsWritten) {
  for (const auto& [name, quoted] : {std::pair<std::string, std::string>{"café.local", "\"café.local\""},
                                     {"pos\u200b.local", "\"pos\\u200b.local\""}}) {
    const TempDir tmp;
    const auto result = EnsureLocalhostCert(tmp.path(), {"pos.local", name}, false);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "x509: " + quoted + " cannot be encoded as an IA5String");
    EXPECT_EQ(filesIn(tmp.path()), (std::set<std::string>{"ca-key.pem", "ca.pem"}));
  }
}

TEST(EnsureLocalhostCert, CAKeyOfAnotherCAFailsToSign) {
  const TempDir tmp;
  ASSERT_TRUE(EnsureLocalhostCert(tmp.path(), {}, false).has_value());
  openssl({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", (tmp / "ca-key.pem").string()});
  std::filesystem::remove(tmp / "cert.pem");
  const std::string key = readFile(tmp / "key.pem");

  const auto result = EnsureLocalhostCert(tmp.path(), {}, false);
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

    const auto result = EnsureLocalhostCert(tmp.path(), {}, false);
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
    const std::string text = openssl({"x509", "-in", result->certPath, "-noout", "-text"});
    EXPECT_THAT(text, HasSubstr("Signature Algorithm: ecdsa-with-SHA384")) << c.name;
    EXPECT_THAT(text, HasSubstr("Issuer: O = Shop, CN = Shop CA\n")) << c.name;
    EXPECT_EQ(text.find("Authority Key Identifier") != std::string::npos, c.caHasKeyId) << c.name;
    EXPECT_EQ(openssl({"verify", "-CAfile", ca, result->certPath}), result->certPath + ": OK\n") << c.name;
  }
}

}  // namespace
}  // namespace printagent
