#pragma once

#include "base/error.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

/// The certificate material's internals: PEM text, EC keys and the X.509 builder.
namespace printagent::certs {

/// PEM labels of the files the agent writes.
inline constexpr std::string_view kCertLabel = "CERTIFICATE";
inline constexpr std::string_view kECKeyLabel = "EC PRIVATE KEY";

/// One PEM block (RFC 7468) holding the DER bytes: the begin line, base64 in lines of 64
/// characters, the end line, each ending in a line feed; no headers.
std::string encodePEM(std::string_view label, std::span<const unsigned char> der);

/// The contents of the first well-formed PEM block in the text, whatever its label; text
/// around it, its headers and later blocks are ignored.
std::optional<std::string> firstPEMBlock(std::string_view text);

/// The most that a certificate or key file of the agent may hold.
inline constexpr std::size_t kMaxPEMFileBytes = std::size_t{64} * 1024;

/// The contents of the file's first PEM block, the file read as base::readOwnFile reads it (no
/// link, a regular file of the user's, at most kMaxPEMFileBytes): a read error as it is, the
/// given error text when the file holds no PEM block.
base::Result<std::string> readFirstPEMBlock(const std::string& path, std::string_view noBlock);

/// The bytes of a text, as OpenSSL takes them.
inline std::span<const unsigned char> asBytes(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

}  // namespace printagent::certs
