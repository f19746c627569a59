#include "printagent/certs/ec_key.hpp"

#include "printagent/certs/pem.hpp"
#include "printagent/certs/test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace printagent::certs {
namespace {

using testsupport::openssl;
using testsupport::TempDir;

// The DER of the first PEM block that the openssl tool writes for the arguments.
std::string opensslDER(const std::vector<std::string>& args) {
  return firstPEMBlock(openssl(args)).value_or("");
}

TEST(SEC1Key, DecodesWhatItEncodes) {
  auto key = generateP256Key();
  ASSERT_TRUE(key.has_value()) << key.error().message();
  const auto der = encodeSEC1Key(key->get());
  ASSERT_TRUE(der.has_value()) << der.error().message();
  const auto decoded = decodeSEC1Key(asBytes(*der));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(EVP_PKEY_eq(key->get(), decoded->get()), 1);
  EXPECT_EQ(EVP_PKEY_get_bits(decoded->get()), 256);
}

TEST(SEC1Key, TakesAnyNamedCurveAndRefusesOtherKeyForms) {
  const TempDir tmp;
  const std::string p384 = (tmp / "p384.pem").string();
  openssl({"ecparam", "-name", "secp384r1", "-genkey", "-noout", "-out", p384});
  const auto decoded = decodeSEC1Key(asBytes(opensslDER({"ec", "-in", p384})));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(EVP_PKEY_get_bits(decoded->get()), 384);

  struct Case {
    std::string name;
    std::string der;
    std::string message;
  };
  const std::vector<Case> cases{
      {"PKCS #8", opensslDER({"pkcs8", "-topk8", "-nocrypt", "-in", p384}),
       "x509: failed to parse EC private key: a PKCS #8 key, not SEC 1"},
      {"PKCS #1", opensslDER({"genrsa", "-traditional", "1024"}),
       "x509: failed to parse EC private key: a PKCS #1 RSA key, not SEC 1"},
      {"version 2", std::string("\x30\x03\x02\x01\x02", 5), "x509: unknown EC private key version 2"},
      {"no SEQUENCE", std::string("\x04\x01\x01", 3),
       "x509: failed to parse EC private key: not an ECPrivateKey structure"},
      {"truncated", std::string("\x30\x05\x02\x01\x01", 5),
       "x509: failed to parse EC private key: not an ECPrivateKey structure"},
      {"empty", "", "x509: failed to parse EC private key: not an ECPrivateKey structure"},
  };
  for (const Case& c : cases) {
    const auto refused = decodeSEC1Key(asBytes(c.der));
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error().message(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace printagent::certs
