#include "printagent/certs/cert_dir.hpp"

#include "printagent/certs/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <map>
#include <set>

namespace printagent {
namespace {

using testing::HasSubstr;
using namespace testsupport;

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
        ChangeCase{"AllPresentWithDamagedCert", replaceFile("cert.pem", "not a certificate"), false, kServerFiles, ""},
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
  const auto result = EnsureLocalhostCert(tmp.path(), {}, false);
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

}  // namespace
}  // namespace printagent
