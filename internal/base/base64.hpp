#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

/// Decodes padded standard base64 (RFC 4648 section 4). Carriage returns and line feeds are
/// skipped wherever they stand; any other character outside the alphabet, a missing or
/// misplaced "=", or a length that is not a multiple of four fails. Unused low bits of the
/// last character need not be zero. No value means the text is not valid.
std::optional<std::string> DecodeBase64(std::string_view text);

/// Decodes the same base64 as DecodeBase64 from a text given in parts, so a long text need not
/// be held whole: each part adds the bytes of the quanta it completes, and the last quantum,
/// padding included, comes out when the text ends. Whatever the parts, the bytes and the
/// verdict are DecodeBase64's on the whole text.
class Base64Decoder {
 public:
  /// Decodes the next part of the text, appending the bytes of every quantum it completes to
  /// out. False, from this part on, once no continuation could make the text valid.
  bool write(std::string_view part, std::string& out);

  /// The same into memory of the caller's, with room for part.size() / 4 * 3 + 3 bytes at out,
  /// any of which it may write; adds the number of bytes decoded to written.
  bool write(std::string_view part, char* out, std::size_t& written);

  /// Ends the text, appending the bytes of a padded last quantum. True when the whole text was
  /// valid. The decoder then starts again, ready for a new text.
  bool finish(std::string& out);

 private:
  std::array<std::uint8_t, 4> quantum_{};
  std::size_t filled_ = 0;
  std::size_t padding_ = 0;
  bool failed_ = false;
};

}  // namespace base
