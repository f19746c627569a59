#include "printagent/certs/pem.hpp"

#include "base/quote.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace printagent::certs {
namespace {

const std::string kBytes("\x00\x01\x02", 3);  // "AAEC" in base64

TEST(FirstPEMBlock, TakesTheFirstWellFormedBlockWhateverItsLabel) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases{
      {"-----BEGIN X-----\nAAEC\n-----END X-----\n", kBytes},
      {"a comment\n-----BEGIN EC PRIVATE KEY-----\nAAEC\n-----END EC PRIVATE KEY-----\ntrailer", kBytes},
      {"-----BEGIN X-----\r\nAA\r\nEC\r\n-----END X-----\r\n", kBytes},
      {"-----BEGIN X-----  \nProc-Type: 4,ENCRYPTED\nDEK-Info: x\n\nA A\tE C\n-----END X-----", kBytes},
      {"-----BEGIN X-----\n!!!!\n-----END X-----\n-----BEGIN Y-----\nAAEC\n-----END Y-----\n", kBytes},
      {"-----BEGIN X-----\nAAEC\n-----END Y-----\n-----BEGIN Z-----\nAAEC\n-----END Z-----\n", kBytes},
      {"-----BEGIN X-----\nAAEC\n-----END Y-----\n", std::nullopt},
      {"x-----BEGIN X-----\nAAEC\n-----END X-----\n", std::nullopt},
      {"-----BEGIN X\nAAEC\n-----END X\n", std::nullopt},
      {"-----BEGIN X-----\nAAEC\n", std::nullopt},
      {"-----BEGIN X-----", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(firstPEMBlock(c.text), c.want) << base::Quote(c.text);
  }
}

TEST(EncodePEM, WritesLinesOf64AndReadsBackTheSameBytes) {
  for (const std::size_t size : {0u, 1u, 47u, 48u, 49u, 96u, 1000u}) {
    std::string der(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
      der[i] = static_cast<char>(i * 7);
    }
    const std::string pem = encodePEM(kCertLabel, asBytes(der));
    EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----\n")) << size;
    EXPECT_TRUE(pem.ends_with("-----END CERTIFICATE-----\n")) << size;
    std::size_t lines = 0;
    for (std::size_t at = 0, next = 0; at < pem.size(); at = next + 1, ++lines) {
      next = pem.find('\n', at);
      EXPECT_LE(next - at, 64u) << size;
    }
    EXPECT_EQ(lines, 2 + (size + 47) / 48) << size;
    EXPECT_EQ(firstPEMBlock(pem), der) << size;
  }
}

}  // namespace
}  // namespace printagent::certs
