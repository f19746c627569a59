// Base64 decoding of print data, against a plain reference decoder of the same rules: padded
// standard base64, line breaks skipped anywhere, padding only at the end.

#include "base/base64.hpp"
#include "check.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

int alphabetValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// One group of four characters at a time, the last group alone allowed to end in "=" or "==".
std::optional<std::string> referenceDecode(std::string_view text) {
  std::string chars;
  for (const char c : text) {
    if (c != '\r' && c != '\n') {
      chars.push_back(c);
    }
  }
  if (chars.size() % 4 != 0) {
    return std::nullopt;
  }
  std::string out;
  for (std::size_t at = 0; at < chars.size(); at += 4) {
    const bool last = at + 4 == chars.size();
    std::size_t padding = 0;
    if (last && chars[at + 3] == '=') {
      padding = chars[at + 2] == '=' ? 2 : 1;
    }
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int value = k < 4 - padding ? alphabetValue(chars[at + k]) : 0;
      if (value < 0) {
        return std::nullopt;
      }
      bits = (bits << 6) | static_cast<std::uint32_t>(value);
    }
    for (std::size_t k = 0; k < 3 - padding; ++k) {
      out.push_back(static_cast<char>((bits >> (16 - 8 * k)) & 0xFF));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> decoded = base::DecodeBase64(text);
  const std::optional<std::string> expected = referenceDecode(text);
  fuzzcheck::require(decoded.has_value() == expected.has_value(), "base64 accepts exactly the valid texts");
  if (decoded) {
    fuzzcheck::require(*decoded == *expected, "base64 decodes to the reference bytes");
  }
  return 0;
}
