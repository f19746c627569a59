/*
 * Decodes, encodes, checks and repairs UTF-8. DecodeRune is the single judge of validity:
 * ValidUTF8 and ToValidUTF8 skip ASCII runs with asciiPrefix, then let it decide on the next
 * sequence. Failure is kInvalidRune together with width 1, and both must be tested, since a real
 * U+FFFD decodes to the same value with width 3. MakeValidUTF8 rebuilds the string only after the
 * check has failed.
 */
#include "base/utf8.hpp"

#include <cstring>

namespace base {

DecodedRune DecodeRune(std::string_view text) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t b0 = byte(0);
  if (b0 < 0x80) {
    return {b0, 1};
  }
  std::size_t width = 0;
  char32_t rune = 0;
  char32_t min = 0;
  // 0xC0 and 0xC1 are excluded as lead bytes because they could only begin overlong forms of
  // ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
    rune = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    rune = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    rune = b0 & 0x07;
    min = 0x10000;
  } else {
    return {kInvalidRune, 1};
  }
  // Must precede the loop, which reads width bytes without checking the size again.
  if (text.size() < width) {
    return {kInvalidRune, 1};
  }
  for (std::size_t i = 1; i < width; ++i) {
    const std::uint8_t b = byte(i);
    if ((b & 0xC0) != 0x80) {
      return {kInvalidRune, 1};
    }
    // Each continuation byte adds six bits: C3 A9 gives 0x03, then 0x03 << 6 | 0x29 = 0xE9.
    rune = (rune << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) {
    return {kInvalidRune, 1};
  }
  return {rune, width};
}

void AppendRune(std::string& out, char32_t rune) {
  if (rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) {
    rune = kInvalidRune;
  }
  if (rune < 0x80) {
    out.push_back(static_cast<char>(rune));
  } else if (rune < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (rune >> 6)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else if (rune < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (rune >> 12)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (rune >> 18)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  }
}

namespace {

// The length of the leading run of ASCII bytes, eight at a time.
std::size_t asciiPrefix(std::string_view text) noexcept {
  std::size_t i = 0;
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  while (i + 8 <= text.size()) {
    std::uint64_t chunk = 0;
    // memcpy allows a read at any alignment, and the mask test does not depend on byte order.
    std::memcpy(&chunk, text.data() + i, 8);
    if ((chunk & kHighBits) != 0) {
      break;
    }
    i += 8;
  }
  // Finds the exact end within a chunk that held a high byte, and covers a tail shorter than eight
  // bytes.
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) {
    ++i;
  }
  return i;
}

}  // namespace

bool ValidUTF8(std::string_view text) noexcept {
  while (!text.empty()) {
    text.remove_prefix(asciiPrefix(text));
    if (text.empty()) {
      break;
    }
    const DecodedRune r = DecodeRune(text);
    if (r.rune == kInvalidRune && r.width == 1) {
      return false;
    }
    text.remove_prefix(r.width);
  }
  return true;
}

void MakeValidUTF8(std::string& text) {
  if (!ValidUTF8(text)) {
    // The repaired copy is complete before the assignment, so the view of text stays valid while
    // it is read.
    text = ToValidUTF8(text);
  }
}

std::string ToValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    // Long ASCII runs (base64 print data, for one) are copied whole.
    const std::size_t ascii = asciiPrefix(text);
    out.append(text.substr(0, ascii));
    text.remove_prefix(ascii);
    if (text.empty()) {
      break;
    }
    const DecodedRune r = DecodeRune(text);
    if (r.rune == kInvalidRune && r.width == 1) {
      AppendRune(out, kInvalidRune);
    } else {
      out.append(text.substr(0, r.width));
    }
    text.remove_prefix(r.width);
  }
  return out;
}

}  // namespace base
