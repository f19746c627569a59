#include "base/base64.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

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
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::uint8_t i = 0; i < 64; ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = i;
  }
  table['\r'] = kSkip;
  table['\n'] = kSkip;
  table['='] = kPad;
  return table;
}

constexpr std::array<std::uint8_t, 256> kTable = makeTable();

// For each of the four places in a quantum, each character's six bits already where they lie
// among the quantum's three bytes, read as a little-endian 32-bit word: OR the four and the
// word holds the bytes in order. A character outside the alphabet sets the top byte, which no
// alphabet character does.
constexpr std::uint32_t kNotInPlace = 0xFF000000;

constexpr std::array<std::array<std::uint32_t, 256>, 4> makePlaceTables() {
  std::array<std::array<std::uint32_t, 256>, 4> places{};
  for (std::size_t c = 0; c < 256; ++c) {
    const std::uint32_t v = kTable[c];
    if (v >= 64) {
      for (auto& place : places) {
        place[c] = kNotInPlace;
      }
      continue;
    }
    places[0][c] = v << 2;                               // the top six bits of byte 0
    places[1][c] = (v >> 4) | ((v & 0xF) << 12);         // byte 0's last two, byte 1's top four
    places[2][c] = ((v >> 2) << 8) | ((v & 0x3) << 22);  // byte 1's last four, byte 2's top two
    places[3][c] = v << 16;                              // the last six bits of byte 2
  }
  return places;
}

constexpr auto kPlaces = makePlaceTables();

}  // namespace

std::optional<std::string> DecodeBase64(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t written = 0;
  const auto emit = [&](const std::array<std::uint8_t, 4>& q, std::size_t bytes) {
    out[written++] = static_cast<char>((q[0] << 2) | (q[1] >> 4));
    if (bytes > 1) {
      out[written++] = static_cast<char>(((q[1] & 0xF) << 4) | (q[2] >> 2));
    }
    if (bytes > 2) {
      out[written++] = static_cast<char>(((q[2] & 0x3) << 6) | q[3]);
    }
  };
  std::array<std::uint8_t, 4> quantum{};
  std::size_t filled = 0;
  std::size_t padding = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // Fast path: four alphabet characters in a row make three bytes.
    if (filled == 0 && padding == 0 && i + 4 <= text.size()) {
      const std::uint8_t a = kTable[static_cast<unsigned char>(text[i])];
      const std::uint8_t b = kTable[static_cast<unsigned char>(text[i + 1])];
      const std::uint8_t c = kTable[static_cast<unsigned char>(text[i + 2])];
      const std::uint8_t d = kTable[static_cast<unsigned char>(text[i + 3])];
      if ((a | b | c | d) < 64) {
        emit({a, b, c, d}, 3);
        i += 4;
        continue;
      }
    }
    const std::uint8_t v = kTable[static_cast<unsigned char>(text[i++])];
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
      emit(quantum, 3);
      filled = 0;
    }
  }
  if (padding > 0) {
    if (filled + padding != 4) {
      return std::nullopt;
    }
    emit(quantum, filled - 1);
  } else if (filled != 0) {
    return std::nullopt;
  }
  out.resize(written);
  return out;
}

bool Base64Decoder::write(std::string_view part, std::string& out) {
  if (failed_) {
    return false;
  }
  // At most three characters wait from earlier parts, so the part completes at most
  // part.size() / 4 + 1 quanta.
  const std::size_t start = out.size();
  out.resize(start + part.size() / 4 * 3 + 3);
  std::size_t written = 0;
  const bool valid = write(part, out.data() + start, written);
  out.resize(start + written);
  return valid;
}

bool Base64Decoder::write(std::string_view part, char* const bytes, std::size_t& writtenInAll) {
  if (failed_) {
    return false;
  }
  std::size_t written = 0;
  const auto emit = [&](std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    bytes[written] = static_cast<char>((a << 2) | (b >> 4));
    bytes[written + 1] = static_cast<char>(((b & 0xF) << 4) | (c >> 2));
    bytes[written + 2] = static_cast<char>(((c & 0x3) << 6) | d);
    written += 3;
  };
  // The room the caller gives.
  const std::size_t room = part.size() / 4 * 3 + 3;
  std::size_t i = 0;
  while (i < part.size()) {
    // Fast path: runs of four alphabet characters make three bytes each. The loop keeps its
    // state in locals: the stores through a char pointer could otherwise alias the members.
    if (filled_ == 0 && padding_ == 0) {
      const char* const in = part.data();
      const std::size_t end = part.size();
      std::size_t at = i;
      std::size_t out = written;
      if constexpr (std::endian::native == std::endian::little) {
        // Each quantum's word is stored whole: its fourth byte is overwritten by the next
        // quantum, so the loop stops while the room still has a byte past the three.
        while (at + 4 <= end && out + 4 <= room) {
          const std::uint32_t word = kPlaces[0][static_cast<unsigned char>(in[at])] |
                                     kPlaces[1][static_cast<unsigned char>(in[at + 1])] |
                                     kPlaces[2][static_cast<unsigned char>(in[at + 2])] |
                                     kPlaces[3][static_cast<unsigned char>(in[at + 3])];
          if ((word & kNotInPlace) != 0) {
            break;
          }
          std::memcpy(bytes + out, &word, sizeof word);
          out += 3;
          at += 4;
        }
      }
      while (at + 4 <= end) {
        const std::uint32_t a = kTable[static_cast<unsigned char>(in[at])];
        const std::uint32_t b = kTable[static_cast<unsigned char>(in[at + 1])];
        const std::uint32_t c = kTable[static_cast<unsigned char>(in[at + 2])];
        const std::uint32_t d = kTable[static_cast<unsigned char>(in[at + 3])];
        if ((a | b | c | d) >= 64) {
          break;
        }
        const std::uint32_t triple = (a << 18) | (b << 12) | (c << 6) | d;
        bytes[out] = static_cast<char>(triple >> 16);
        bytes[out + 1] = static_cast<char>(triple >> 8);
        bytes[out + 2] = static_cast<char>(triple);
        out += 3;
        at += 4;
      }
      i = at;
      written = out;
      if (i == end) {
        break;
      }
    }
    const std::uint8_t v = kTable[static_cast<unsigned char>(part[i++])];
    if (v == kSkip) {
      continue;
    }
    if (padding_ > 0) {
      // After the first "=" only the rest of the padding may follow.
      if (v != kPad || filled_ + padding_ >= 4) {
        failed_ = true;
        break;
      }
      ++padding_;
      continue;
    }
    if (v == kBad || (v == kPad && filled_ < 2)) {
      // Padding is allowed only in the last two places of a quantum.
      failed_ = true;
      break;
    }
    if (v == kPad) {
      padding_ = 1;
      continue;
    }
    quantum_[filled_++] = v;
    if (filled_ == 4) {
      emit(quantum_[0], quantum_[1], quantum_[2], quantum_[3]);
      filled_ = 0;
    }
  }
  writtenInAll += written;
  return !failed_;
}

bool Base64Decoder::finish(std::string& out) {
  const bool valid = !failed_ && (padding_ > 0 ? filled_ + padding_ == 4 : filled_ == 0);
  if (valid && padding_ > 0) {
    // A padded quantum holds one byte per character after the first.
    out.push_back(static_cast<char>((quantum_[0] << 2) | (quantum_[1] >> 4)));
    if (filled_ == 3) {
      out.push_back(static_cast<char>(((quantum_[1] & 0xF) << 4) | (quantum_[2] >> 2)));
    }
  }
  *this = Base64Decoder();
  return valid;
}

}  // namespace base
