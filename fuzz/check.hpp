#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzzcheck {

/// Ends the run as a crash, so the fuzzer keeps the input, when a property of the code under
/// test does not hold. The message goes to standard output: fuzz runs close standard error to
/// keep the agent's log lines out.
inline void require(bool holds, std::string_view what) {
  if (!holds) {
    std::printf("property violated: %.*s\n", static_cast<int>(what.size()), what.data());
    std::fflush(stdout);
    std::abort();
  }
}

/// The length of the well-formed UTF-8 sequence at text[at] (RFC 3629: no overlong forms, no
/// surrogates, nothing above U+10FFFF), or 0 when none starts there. Written apart from the
/// agent's own decoder so it can judge it.
inline std::size_t sequenceLength(std::string_view text, std::size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c < 0x80) {
    return 1;
  }
  std::size_t extra = 0;
  unsigned min = 0;
  unsigned rune = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    extra = 1, min = 0x80, rune = c & 0x1Fu;
  } else if (c >= 0xE0 && c <= 0xEF) {
    extra = 2, min = 0x800, rune = c & 0x0Fu;
  } else if (c >= 0xF0 && c <= 0xF4) {
    extra = 3, min = 0x10000, rune = c & 0x07u;
  } else {
    return 0;
  }
  if (extra > text.size() - at - 1) {
    return 0;  // cut short
  }
  for (std::size_t k = 1; k <= extra; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0u) != 0x80u) {
      return 0;
    }
    rune = (rune << 6) | (next & 0x3Fu);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) {
    return 0;
  }
  return extra + 1;
}

/// True when the whole text is well-formed UTF-8.
inline bool isUTF8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t n = sequenceLength(text, at);
    if (n == 0) {
      return false;
    }
    at += n;
  }
  return true;
}

/// The text with each byte that does not belong to a well-formed sequence replaced by U+FFFD.
inline std::string repairUTF8(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t n = sequenceLength(text, at);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++at;
    } else {
      out.append(text.substr(at, n));
      at += n;
    }
  }
  return out;
}

}  // namespace fuzzcheck
