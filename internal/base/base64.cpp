#include "base/base64.hpp"

#include <array>
#include <cstdint>

namespace base {
namespace {

constexpr std::uint8_t kSkip = 0xFE;
constexpr std::uint8_t kBad = 0xFF;
constexpr std::uint8_t kPad = 0xFD;

constexpr std::array<std::uint8_t, 256> makeTable() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) {
    entry = kBad;
  }
  constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::uint8_t i = 0; i < 64; ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = i;
  }
  table['\r'] = kSkip;
  table['\n'] = kSkip;
  table['='] = kPad;
  return table;
}

constexpr std::array<std::uint8_t, 256> kTable = makeTable();

}  // namespace

std::optional<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::array<std::uint8_t, 4> quantum{};
  std::size_t filled = 0;
  std::size_t padding = 0;
  for (const char ch : text) {
    const std::uint8_t v = kTable[static_cast<unsigned char>(ch)];
    if (v == kSkip) {
      continue;
    }
    if (padding > 0) {
      // After the first "=" only the rest of the padding may follow.
      if (v != kPad || filled + padding >= 4) {
        return std::nullopt;
      }
      ++padding;
      continue;
    }
    if (v == kBad) {
      return std::nullopt;
    }
    if (v == kPad) {
      // Padding is allowed only in the last two places of a quantum.
      if (filled < 2) {
        return std::nullopt;
      }
      padding = 1;
      continue;
    }
    quantum[filled++] = v;
    if (filled == 4) {
      out.push_back(static_cast<char>((quantum[0] << 2) | (quantum[1] >> 4)));
      out.push_back(static_cast<char>(((quantum[1] & 0xF) << 4) | (quantum[2] >> 2)));
      out.push_back(static_cast<char>(((quantum[2] & 0x3) << 6) | quantum[3]));
      filled = 0;
    }
  }
  if (padding > 0) {
    if (filled + padding != 4) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>((quantum[0] << 2) | (quantum[1] >> 4)));
    if (filled == 3) {
      out.push_back(static_cast<char>(((quantum[1] & 0xF) << 4) | (quantum[2] >> 2)));
    }
  } else if (filled != 0) {
    return std::nullopt;
  }
  return out;
}

}  // namespace base
