#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

/// The text as a double-quoted string with backslash escapes: \" and \\, the C escapes
/// \a \b \f \n \r \t \v, other control bytes and each byte that is not valid UTF-8 as \xNN,
/// other non-printable code points as \uNNNN or \UNNNNNNNN; printable characters, letters
/// outside ASCII included, stay as they are.
std::string Quote(std::string_view text);

/// A list written as [ "a" "b" ]: each element quoted with Quote, joined by single blanks,
/// inside square brackets.
std::string QuoteList(const std::vector<std::string>& items);

/// The text for a log line: control characters (C0, DEL, C1) and the Unicode line and paragraph
/// separators escaped as Quote writes them, without quotes around it; everything else, a
/// backslash included, stays as it is, so an ordinary value reads exactly as typed and no value
/// can end a log line or start a new one.
std::string escapeControls(std::string_view text);

/// Whether a code point counts as printable for Quote: letters, marks, digits, punctuation,
/// symbols and the ASCII blank; not controls, format characters, other spaces, surrogates,
/// private-use or non-characters.
bool IsPrintRune(char32_t rune) noexcept;

}  // namespace base
