#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// 256 bytes, every value once, and their encoding: 344 characters on one line.
std::string allByteValues() {
  std::string data;
  for (int i = 0; i < 256; ++i) {
    data.push_back(static_cast<char>(i));
  }
  return data;
}

const std::string kAllByteValuesEncoded =
    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZH"
    "SElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6P"
    "kJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX"
    "2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy8/T19vf4+fr7/P3+/w==";

// The encoding broken with CRLF every 76 characters.
std::string wrappedAllByteValues() {
  std::string wrapped;
  for (std::size_t i = 0; i < kAllByteValuesEncoded.size(); i += 76) {
    wrapped += kAllByteValuesEncoded.substr(i, 76) + "\r\n";
  }
  return wrapped;
}

TEST(Base64, DecodesLinesOf76CharactersAsOneText) {
  EXPECT_EQ(DecodeBase64(kAllByteValuesEncoded), allByteValues());
  EXPECT_EQ(DecodeBase64(wrappedAllByteValues()), allByteValues());
}

// Decodes text with a fresh Base64Decoder in the parts that end at each cut. Once a write has
// refused the text, every later call must refuse it too.
std::optional<std::string> decodeInParts(std::string_view text, const std::vector<std::size_t>& cuts) {
  Base64Decoder decoder;
  std::string out;
  bool refused = false;
  std::size_t from = 0;
  for (const std::size_t cut : cuts) {
    const bool accepted = decoder.write(text.substr(from, cut - from), out);
    EXPECT_FALSE(refused && accepted) << "a part after a refused one was accepted";
    refused = refused || !accepted;
    from = cut;
  }
  const bool valid = decoder.finish(out);
  EXPECT_FALSE(refused && valid) << "a refused text ended valid";
  return valid ? std::optional<std::string>(out) : std::nullopt;
}

TEST(Base64Decoder, DecodesTextInAnyPartsAsTheWholeTextDecodes) {
  const std::string texts[] = {
      "",
      "TWFu",
      "TWFuTWFuTWFu",
      "TQ==",
      "TWE=",
      "AAEbQB0KAA==",
      "+/+/",
      "TR==",
      "\r\n\r\n",
      "TW\r\nFu\nTQ\r=\n=",
      "T\rW\nF\r\nu",
      "TQ\r\n==\r\n",
      "TQ=\r\n=",
      "TWE\n=\n",
      "TQ",
      "TQ=",
      "TQ===",
      "TQ==\r\n=",
      "T===",
      "====",
      "=TWFu",
      "TQ==TWFu",
      "TWE=TWFu",
      "TQ==\nT",
      "TW Fu",
      "TW\tFu",
      "-_-_",
      "TWFu!",
      "TWF\xc3\xa9",
      "TWFuT",
      "TWFuTWF",
      kAllByteValuesEncoded,
      wrappedAllByteValues(),
  };
  for (const std::string& text : texts) {
    const std::optional<std::string> want = DecodeBase64(text);
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      EXPECT_EQ(decodeInParts(text, {cut, text.size()}), want) << testing::PrintToString(text) << " cut at " << cut;
    }
    std::vector<std::size_t> everyByte;
    for (std::size_t cut = 1; cut <= text.size(); ++cut) {
      everyByte.push_back(cut);
    }
    EXPECT_EQ(decodeInParts(text, everyByte), want) << testing::PrintToString(text) << " one byte at a time";
  }
}

TEST(Base64Decoder, WritesOnlyWithinTheRoomItIsGiven) {
  // Characters left over from an earlier part complete a quantum early in the next one, so a
  // part can end with its room all used: nothing may go past it. Each part is decoded into
  // exactly its room, followed by guard bytes.
  const std::string& text = kAllByteValuesEncoded;
  constexpr char kGuard = '\x5A';
  constexpr std::size_t kGuardBytes = 8;
  for (std::size_t first = 0; first <= 7; ++first) {
    for (std::size_t size = 1; size <= 40; ++size) {
      Base64Decoder decoder;
      std::string decoded;
      std::size_t from = 0;
      for (std::size_t part = first; from < text.size(); part = size) {
        const std::string_view piece = std::string_view(text).substr(from, part);
        const std::size_t room = piece.size() / 4 * 3 + 3;
        std::vector<char> out(room + kGuardBytes, kGuard);
        std::size_t written = 0;
        ASSERT_TRUE(decoder.write(piece, out.data(), written));
        ASSERT_LE(written, room);
        for (std::size_t k = room; k < out.size(); ++k) {
          ASSERT_EQ(out[k], kGuard) << "a byte past the room was written: first part " << first << ", then parts of "
                                    << size << ", at " << from;
        }
        decoded.append(out.data(), written);
        from += piece.size();
      }
      ASSERT_TRUE(decoder.finish(decoded));
      EXPECT_EQ(decoded, allByteValues()) << "first part " << first << ", then parts of " << size;
    }
  }
}

TEST(Base64Decoder, RefusesAPartOnceTheTextCannotBeValid) {
  const struct {
    std::string text;
    bool accepted;
  } cases[] = {
      {"TW", true},
      {"TQ=", true},
      {"TQ==\r\n", true},
      {"TWF\n", true},
      {"TW!", false},
      {"TWFu\xc3", false},
      {"=", false},
      {"T=", false},
      {"TQ===", false},
      {"TQ==T", false},
      {"TWE=\r\n=", false},
  };
  for (const auto& c : cases) {
    Base64Decoder decoder;
    std::string out;
    EXPECT_EQ(decoder.write(c.text, out), c.accepted) << testing::PrintToString(c.text);
  }
}

TEST(Base64Decoder, StartsANewTextAfterTheEnd) {
  Base64Decoder decoder;
  std::string out;
  decoder.write("TWFuT", out);
  EXPECT_FALSE(decoder.finish(out));
  out.clear();
  EXPECT_TRUE(decoder.write("TQ=", out));
  EXPECT_TRUE(decoder.write("=", out));
  EXPECT_TRUE(decoder.finish(out));
  EXPECT_EQ(out, "M");
}

}  // namespace
}  // namespace base
