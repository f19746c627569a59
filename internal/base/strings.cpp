#include "base/strings.hpp"

#include "base/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace base {

bool IsSpace(char32_t r) noexcept {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view text) noexcept {
  // Leading side: decode forwards.
  while (!text.empty()) {
    const DecodedRune r = DecodeRune(text);
    if (!IsSpace(r.rune)) {
      break;
    }
    text.remove_prefix(r.width);
  }
  // Trailing side: find the start of the last code point (at most four bytes back).
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    // Steps back over continuation bytes to a possible lead byte.
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const DecodedRune r = DecodeRune(text.substr(start));
    // The decoded code point must reach exactly to the end. In "a \xa0" the step back lands on the
    // blank, whose width of 1 leaves the bad byte uncovered, so trimming stops instead of cutting
    // that byte off.
    if (start + r.width != text.size() || !IsSpace(r.rune)) {
      break;
    }
    text.remove_suffix(r.width);
  }
  return text;
}

char32_t ToLowerRune(char32_t r) noexcept {
  if (r < 0x80) {
    return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  }
  // Latin-1 Supplement (the multiplication sign U+00D7 has no case).
  if ((r >= 0xC0 && r <= 0xDE) && r != 0xD7) {
    return r + 32;
  }
  // Latin Extended-A: upper case at even code points, with the İ/ı and ſ/ÿ exceptions.
  if (r >= 0x100 && r <= 0x17F) {
    if (r == 0x130) {
      return 'i';
    }
    if (r == 0x178) {
      return 0xFF;
    }
    // In these two stretches the pairs start at odd code points: U+0141 maps to U+0142, while
    // elsewhere in the block U+0100 maps to U+0101.
    const bool oddUpper = (r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E);
    if (r == 0x131 || r == 0x138 || r == 0x149 || r == 0x17F) {
      return r;
    }
    if (oddUpper) {
      return (r % 2 == 1) ? r + 1 : r;
    }
    return (r % 2 == 0) ? r + 1 : r;
  }
  // Greek.
  if (r == 0x386) {
    return 0x3AC;
  }
  if (r >= 0x388 && r <= 0x38A) {
    return r + 37;
  }
  if (r == 0x38C) {
    return 0x3CC;
  }
  if (r == 0x38E || r == 0x38F) {
    return r + 63;
  }
  // U+03A2, left out between the ranges, is unassigned.
  if ((r >= 0x391 && r <= 0x3A1) || (r >= 0x3A3 && r <= 0x3AB)) {
    return r + 32;
  }
  // Cyrillic.
  if (r >= 0x400 && r <= 0x40F) {
    return r + 80;
  }
  if (r >= 0x410 && r <= 0x42F) {
    return r + 32;
  }
  if ((r >= 0x460 && r <= 0x481) || (r >= 0x48A && r <= 0x4BF) || (r >= 0x4D0 && r <= 0x52F)) {
    return (r % 2 == 0) ? r + 1 : r;
  }
  // Armenian.
  if (r >= 0x531 && r <= 0x556) {
    return r + 48;
  }
  // Full-width Latin capitals.
  if (r >= 0xFF21 && r <= 0xFF3A) {
    return r + 32;
  }
  // Letter-like signs whose lower case is ASCII or Latin-1.
  switch (r) {
    case 0x2126: return 0x3C9;  // OHM SIGN -> small omega
    case 0x212A: return 'k';    // KELVIN SIGN
    case 0x212B: return 0xE5;   // ANGSTROM SIGN
    default: return r;
  }
}

std::string joinLines(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const std::size_t end = text.find_first_of("\r\n");
    const std::string_view line = TrimSpace(text.substr(0, end));
    // Without the npos case, end + 1 would wrap to 0 and the loop would never finish. A "\r\n"
    // pair yields an empty line between its two characters, which is dropped below.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty()) {
      if (!out.empty()) {
        out.push_back(' ');
      }
      out.append(line);
    }
  }
  return out;
}

std::vector<std::string_view> commaList(std::string_view list) {
  std::vector<std::string_view> entries;
  std::size_t start = 0;
  while (start <= list.size()) {
    // Clamping npos to the size makes the last entry run to the end and puts the next start past
    // it, which ends the loop.
    const std::size_t comma = std::min(list.find(',', start), list.size());
    const std::string_view entry = TrimSpace(list.substr(start, comma - start));
    start = comma + 1;
    if (!entry.empty()) {
      entries.push_back(entry);
    }
  }
  return entries;
}

std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    // ASCII, what hosts and most names are, needs no decoding.
    if (const auto byte = static_cast<unsigned char>(text.front()); byte < 0x80) {
      out.push_back(static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte));
      text.remove_prefix(1);
      continue;
    }
    const DecodedRune r = DecodeRune(text);
    if (r.rune == kInvalidRune && r.width == 1) {
      out.push_back(text.front());
    } else {
      AppendRune(out, ToLowerRune(r.rune));
    }
    text.remove_prefix(r.width);
  }
  return out;
}

std::string durationText(std::chrono::milliseconds duration) {
  // 30000 gives "30s", 1500 gives "1500ms" and zero gives "0s".
  if (duration.count() % 1000 == 0) {
    return fmt::format("{}s", duration.count() / 1000);
  }
  return fmt::format("{}ms", duration.count());
}

}  // namespace base
