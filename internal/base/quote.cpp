/*
 * Turns arbitrary bytes into text that can be shown on one line. Quote and escapeControls share
 * one loop: DecodeRune reads the front of the view, a branch picks verbatim copy or escape, and
 * the view advances by the decoded width. They differ in what they escape: Quote goes by
 * IsPrintRune, escapeControls by the narrower isLogBreaking. Invalid bytes are tested for first in
 * both, since DecodeRune reports them as an ordinary-looking code point.
 */
#include "base/quote.hpp"

#include "base/utf8.hpp"

#include <fmt/format.h>

namespace base {

bool IsPrintRune(char32_t r) noexcept {
  if (r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0xA0) || r == 0xAD) {
    return false;
  }
  if (r < 0x7F) {
    return true;
  }
  // Separators other than the ASCII blank and the format characters.
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) ||
      r == 0x061C || r == 0x180E) {
    return false;
  }
  // Surrogates, private use and non-characters.
  if ((r >= 0xD800 && r <= 0xF8FF) || (r >= 0xFDD0 && r <= 0xFDEF) || (r & 0xFFFE) == 0xFFFE ||
      r >= 0xF0000 || (r >= 0xE0000 && r <= 0xE007F)) {
    return false;
  }
  return r <= 0x10FFFF;
}

namespace {

// Appends the escape of a code point that is not printed as it is.
void appendEscape(std::string& out, char32_t r) {
  switch (r) {
    case '\a': out += "\\a"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\v': out += "\\v"; break;
    default:
      if (r < 0x20 || r == 0x7F) {
        out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
      } else if (r < 0x10000) {
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
      } else {
        out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
      }
  }
}

bool isLogBreaking(char32_t r) {
  return r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x2028 || r == 0x2029;
}

}  // namespace

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const DecodedRune d = DecodeRune(text);
    // A genuine U+FFFD in the input is three bytes wide, so the width tells it from a decoding
    // failure and it is copied unchanged.
    if (d.rune == kInvalidRune && d.width == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text.front()));
    } else if (isLogBreaking(d.rune)) {
      appendEscape(out, d.rune);
    } else {
      out.append(text.substr(0, d.width));
    }
    text.remove_prefix(d.width);
  }
  return out;
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    const DecodedRune d = DecodeRune(text);
    const char32_t r = d.rune;
    if (r == kInvalidRune && d.width == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text.front()));
    } else if (r == '"' || r == '\\') {
      // The backslash itself must be escaped, or a typed \n would look like an escaped line feed.
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrintRune(r)) {
      out.append(text.substr(0, d.width));
    } else {
      appendEscape(out, r);
    }
    text.remove_prefix(d.width);
  }
  out.push_back('"');
  return out;
}

std::string QuoteList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      out.push_back(' ');
    }
    out += Quote(items[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace base
