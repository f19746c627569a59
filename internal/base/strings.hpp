#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace base {

/// True for the Unicode white-space characters: tab, line feed, vertical tab, form feed,
/// carriage return, blank, next line (U+0085), no-break space (U+00A0) and the other
/// characters with the White_Space property.
bool IsSpace(char32_t rune) noexcept;

/// The text without the Unicode white space at either end.
std::string_view TrimSpace(std::string_view text) noexcept;

/// The text's lines, each trimmed, the empty ones dropped, joined by one blank: a message of
/// several lines as one sentence for the page.
std::string joinLines(std::string_view text);

/// The entries of a comma-separated list, each trimmed of white space, the empty ones dropped:
/// a list flag's value as the shop may type it.
std::vector<std::string_view> commaList(std::string_view list);

/// The text lower-cased code point by code point (Unicode simple case mapping for the
/// alphabets a shop is likely to type: Latin, Greek, Cyrillic, Armenian, and the letter-like
/// signs that fold to ASCII). Bytes that are not valid UTF-8 are kept as they are.
std::string ToLower(std::string_view text);

/// A duration for a message: whole seconds as "30s", anything else in milliseconds ("300ms").
std::string durationText(std::chrono::milliseconds duration);

/// The lower-case form of one code point (see ToLower).
char32_t ToLowerRune(char32_t rune) noexcept;

}  // namespace base
