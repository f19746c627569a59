#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

/// Decodes padded standard base64 (RFC 4648 section 4). Carriage returns and line feeds are
/// skipped wherever they stand; any other character outside the alphabet, a missing or
/// misplaced "=", or a length that is not a multiple of four fails. Unused low bits of the
/// last character need not be zero. No value means the text is not valid.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace base
