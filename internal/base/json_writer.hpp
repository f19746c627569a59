#pragma once

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace base {

/// Writes a JSON value by the agent's output rules: object keys in ascending byte order at
/// every level, no white space, one newline after the value; in strings "<", ">" and "&" as
/// \u003c \u003e \u0026, U+2028 and U+2029 escaped, and each byte that is not valid UTF-8
/// as \ufffd.
std::string WriteJSON(const boost::json::value& value);

/// Appends a JSON value by the rules above, without the trailing newline.
void AppendJSON(std::string& out, const boost::json::value& value);

/// Appends one JSON string literal (quotes included) by the rules above.
void AppendJSONString(std::string& out, std::string_view text);

}  // namespace base
