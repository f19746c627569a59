#include "printagent/certs/local_ca.hpp"

#include "printagent/certs/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace printagent {
namespace {

using testing::StartsWith;
using namespace testsupport;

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

}  // namespace
}  // namespace printagent
