#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace base {
namespace {

struct Base64Case {
  std::string name;
  std::string text;
  std::optional<std::string> want;
};

TEST(Base64, DecodesOnlyPaddedStandardBase64) {
  using namespace std::string_literals;
  const Base64Case cases[] = {
      {"empty text", "", ""s},
      {"one full quantum", "TWFu", "Man"s},
      {"two padding characters", "TQ==", "M"s},
      {"one padding character", "TWE=", "Ma"s},
      {"zero bytes and escape codes", "AAEbQB0KAA==", "\x00\x01\x1b\x40\x1d\x0a\x00"s},
      {"plus and slash", "+/+/", "\xfb\xff\xbf"s},
      {"CRLF line breaks anywhere", "TW\r\nFu\nTQ\r=\n=", "ManM"s},
      {"only line breaks", "\r\n\r\n", ""s},
      {"non-zero leftover bits are accepted", "TR==", "M"s},
      {"missing padding", "TQ", std::nullopt},
      {"missing one padding character", "TQ=", std::nullopt},
      {"too much padding", "TQ===", std::nullopt},
      {"padding in the middle", "TQ==TWFu", std::nullopt},
      {"padding too early", "T===", std::nullopt},
      {"padding only", "====", std::nullopt},
      {"blank inside", "TW Fu", std::nullopt},
      {"tab inside", "TW\tFu", std::nullopt},
      {"URL alphabet", "-_-_", std::nullopt},
      {"length not a multiple of four", "TWFuT", std::nullopt},
      {"non-ASCII byte", "TWF\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeBase64(c.text), c.want) << c.name;
  }
}

TEST(Base64, DecodesLinesOf76CharactersAsOneText) {
  std::string data;
  for (int i = 0; i < 256; ++i) {
    data.push_back(static_cast<char>(i));
  }
  // 256 bytes encode to 344 characters; break them with CRLF every 76 characters.
  const std::string oneLine =
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZH"
      "SElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6P"
      "kJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX"
      "2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy8/T19vf4+fr7/P3+/w==";
  std::string wrapped;
  for (std::size_t i = 0; i < oneLine.size(); i += 76) {
    wrapped += oneLine.substr(i, 76) + "\r\n";
  }
  EXPECT_EQ(DecodeBase64(oneLine), data);
  EXPECT_EQ(DecodeBase64(wrapped), data);
}

}  // namespace
}  // namespace base
