#include "printagent/certs/pem.hpp"

#include "base/base64.hpp"
#include "base/files.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <iterator>

namespace printagent::certs {

std::string encodePEM(std::string_view label, std::span<const unsigned char> der) {
  constexpr std::size_t kBytesPerLine = 48;  // 64 base64 characters
  std::string pem = fmt::format("-----BEGIN {}-----\n", label);
  unsigned char line[65];
  for (std::size_t offset = 0; offset < der.size(); offset += kBytesPerLine) {
    const std::size_t n = std::min(kBytesPerLine, der.size() - offset);
    const int written = EVP_EncodeBlock(line, der.data() + offset, static_cast<int>(n));
    pem.append(reinterpret_cast<const char*>(line), static_cast<std::size_t>(written)).push_back('\n');
  }
  fmt::format_to(std::back_inserter(pem), "-----END {}-----\n", label);
  return pem;
}

std::optional<std::string> firstPEMBlock(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  std::size_t from = 0;
  while (true) {
    const std::size_t begin = text.find(kBegin, from);
    if (begin == std::string_view::npos) {
      return std::nullopt;
    }
    from = begin + kBegin.size();
    if (begin != 0 && text[begin - 1] != '\n') {
      continue;
    }
    const std::size_t lineEnd = text.find('\n', begin);
    if (lineEnd == std::string_view::npos) {
      return std::nullopt;
    }
    std::string_view typeLine = text.substr(begin + kBegin.size(), lineEnd - begin - kBegin.size());
    while (!typeLine.empty() && (typeLine.back() == '\r' || typeLine.back() == ' ' || typeLine.back() == '\t')) {
      typeLine.remove_suffix(1);
    }
    if (!typeLine.ends_with(kDashes)) {
      continue;
    }
    const std::string endLine = fmt::format("-----END {}", typeLine);

    // Body lines up to the end line; "Name: value" headers before the data are skipped.
    std::string base64;
    bool inHeaders = true;
    bool ended = false;
    std::size_t pos = lineEnd + 1;
    while (pos < text.size()) {
      std::size_t next = text.find('\n', pos);
      if (next == std::string_view::npos) {
        next = text.size();
      }
      std::string_view line = text.substr(pos, next - pos);
      pos = next + 1;
      if (line.starts_with(endLine)) {
        ended = true;
        break;
      }
      if (inHeaders && line.find(':') != std::string_view::npos) {
        continue;
      }
      inHeaders = false;
      for (const char c : line) {
        if (c != ' ' && c != '\t' && c != '\r') {
          base64.push_back(c);
        }
      }
    }
    if (!ended) {
      continue;
    }
    if (auto decoded = base::DecodeBase64(base64)) {
      return decoded;
    }
  }
}

base::Result<std::string> readFirstPEMBlock(const std::string& path, std::string_view noBlock) {
  ASSIGN_OR_RETURN(const std::string file, base::readOwnFile(path, kMaxPEMFileBytes));
  auto der = firstPEMBlock(file);
  if (!der) {
    return base::Error(std::string(noBlock));
  }
  return base::Result<std::string>(boost::system::in_place_value, std::move(*der));
}

}  // namespace printagent::certs
