#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

/// One step of UTF-8 decoding: the code point and how many bytes it took. An invalid or
/// truncated sequence yields kInvalidRune with a width of one byte, so a caller can treat
/// every bad byte on its own.
struct DecodedRune {
  char32_t rune;
  std::size_t width;
};

inline constexpr char32_t kInvalidRune = 0xFFFD;

/// Decodes the code point at the start of text (text must not be empty).
DecodedRune DecodeRune(std::string_view text) noexcept;

/// Appends the UTF-8 encoding of a code point (surrogates and out-of-range values become U+FFFD).
void AppendRune(std::string& out, char32_t rune);

/// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string ToValidUTF8(std::string_view text);

/// Whether the whole text is valid UTF-8.
bool ValidUTF8(std::string_view text) noexcept;

/// Replaces, in place, every byte that is not part of valid UTF-8 by U+FFFD; valid text (the
/// usual case) is left as it is, without a copy.
void MakeValidUTF8(std::string& text);

}  // namespace base
