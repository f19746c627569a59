/*
 * Checks how the default directory is chosen, how the SAN list is read and extended, and how a
 * certificate file is compared with wanted names. The tests are mostly tables of inputs and
 * expected answers, with the input as the label of a failure. Certificates are really issued,
 * through EnsureLocalhostCert into temporary directories, so the comparison runs on the output of
 * the issuing code. The cases that depend on the environment set HOME and XDG_CONFIG_HOME
 * themselves.
 */
#include "printagent/certs/cert_dir.hpp"

#include "base/quote.hpp"
#include "base/strings.hpp"
#include "printagent/certs/lan_addresses.hpp"
#include "printagent/certs/local_ca.hpp"
#include "printagent/certs/test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace printagent {
namespace {

using namespace testsupport;

// A null pointer leaves the variable unset, while "" sets it to an empty value; DefaultCertDir
// must treat the two alike.
struct CertDirCase {
  const char* home;
  const char* xdgConfigHome;
  std::string want;  // empty: the "$HOME is not defined" error
};

TEST(DefaultCertDir, FollowsHomeAndTheConfigurationDirectory) {
#ifdef __APPLE__
  // On macOS XDG_CONFIG_HOME has no say: it neither replaces HOME nor stands in for a missing one.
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
      // The assertion stops the test here, since asking a successful result for its error would
      // make no sense.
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
  // Outside macOS an absolute XDG_CONFIG_HOME wins over HOME, and the test would then write to a
  // directory outside the temporary one.
  const ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  const auto dir = DefaultCertDir();
  ASSERT_TRUE(dir.has_value());
  const auto paths = EnsureLocalhostCert(" \t", {}, false);
  ASSERT_TRUE(paths.has_value()) << paths.error().message();
  EXPECT_EQ(paths->certPath, *dir + "/cert.pem");
  EXPECT_EQ(paths->keyPath, *dir + "/key.pem");
  EXPECT_EQ(paths->caPath, *dir + "/ca.pem");
  // The CA key has no member in CertPaths, so its file is looked for by name.
  EXPECT_TRUE(fileExists(*dir + "/ca-key.pem"));

  // Set on top of homeEnv in the same scope and destroyed before it. With XDG_CONFIG_HOME unset as
  // well, no directory is left to choose.
  const ScopedEnv noHome("HOME", nullptr);
  const auto failed = EnsureLocalhostCert("", {}, false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "$HOME is not defined");
}

TEST(ParseSANList, TrimsAndDropsBlankPieces) {
  // The first text splits into five pieces, of which three are blank. The last one shows that
  // trimming covers Unicode spaces, not just ASCII ones.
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

TEST(BuildTLSSANs, AddsTheLANAddressesForAllInterfacesAndABoundAddress) {
  // The expected list is read from the machine that runs the test, so it may be just "pos.local";
  // it holds as long as the interfaces do not change between the calls.
  std::vector<std::string> withLAN{"pos.local"};
  for (const std::string& address : LocalIPv4SANs()) {
    withLAN.push_back(address);
  }
  EXPECT_EQ(BuildTLSSANs("0.0.0.0", "pos.local"), withLAN);
  EXPECT_EQ(BuildTLSSANs(" 0.0.0.0\t", " pos.local ,"), withLAN);
  // None of these adds a name: the loopback addresses are in every certificate, a port or a
  // leading zero keeps the text from being an address, and "::" is not taken as all interfaces.
  for (const char* bindHost : {"127.0.0.1", "::", "::1", "0.0.0.0:9110", "", "localhost", "192.168.001.5"}) {
    EXPECT_EQ(BuildTLSSANs(bindHost, "pos.local"), std::vector<std::string>{"pos.local"}) << bindHost;
    EXPECT_FALSE(comparesSANs(bindHost)) << bindHost;
  }
  // Duplicates survive here and are dropped later, when collectServerNames builds the
  // certificate's lists.
  EXPECT_EQ(BuildTLSSANs("127.0.0.1", "a,a"), (std::vector<std::string>{"a", "a"}));
  // One address to listen on is named in the certificate, and compared with it at start.
  for (const char* bindHost : {"127.0.0.2", " 192.168.1.5\t", "fd00::5"}) {
    const std::string address(base::TrimSpace(bindHost));
    EXPECT_EQ(BuildTLSSANs(bindHost, "pos.local"), (std::vector<std::string>{"pos.local", address})) << bindHost;
    EXPECT_TRUE(comparesSANs(bindHost)) << bindHost;
  }
  EXPECT_TRUE(comparesSANs(" 0.0.0.0 "));
}

TEST(CertMissingSANs, AnswersForTheCertificateFile) {
  const TempDir tmp;
  const auto certDir = tmp / "certs";
  const auto paths = EnsureLocalhostCert(certDir.string(), {"192.168.1.23", "POS.local"}, false);
  ASSERT_TRUE(paths.has_value());
  writeFile(tmp / "text.pem", "no pem block here\n");
  // The PEM markers are right but the content is no certificate, unlike text.pem, which has no
  // block at all.
  writeFile(tmp / "garbage.pem", "-----BEGIN CERTIFICATE-----\nMAMCAQE=\n-----END CERTIFICATE-----\n");
  ::mkdir((tmp / "dir.pem").c_str(), 0700);

  struct Case {
    std::string path;
    std::vector<std::string> sans;
    bool missing;
  };
  const std::string cert = paths->certPath;
  // The first two expect false although the name is nowhere, because the file cannot be read; the
  // next two expect true although no name is wanted, because the file holds no usable certificate.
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
