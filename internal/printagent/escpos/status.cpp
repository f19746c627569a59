#include "printagent/escpos/status.hpp"

#include <fmt/format.h>

namespace escpos {
namespace {

constexpr std::uint8_t kDLE = 0x10;
constexpr std::uint8_t kEOT = 0x04;

// Bit 1 and bit 4 are always set in an answer to DLE EOT, bit 0 and bit 7 always clear.
constexpr std::uint8_t kReplyMask = 0x93;
constexpr std::uint8_t kReplyBits = 0x12;

constexpr bool bit(std::uint8_t byte, int n) { return ((byte >> n) & 1U) != 0; }

}  // namespace

std::string statusRequest(std::uint8_t n) {
  return {static_cast<char>(kDLE), static_cast<char>(kEOT), static_cast<char>(n)};
}

bool isStatusReply(std::uint8_t byte) { return (byte & kReplyMask) == kReplyBits; }

PrinterStatus decodeStatus(const std::array<std::uint8_t, 4>& replies) {
  const auto [printer, offline, errors, paper] = replies;
  PrinterStatus status;
  status.drawerPin3High = bit(printer, 2);
  status.online = !bit(printer, 3);
  status.coverOpen = bit(offline, 2);
  status.feedButton = bit(offline, 3);
  status.error = bit(offline, 6) || bit(errors, 2) || bit(errors, 3) || bit(errors, 5) || bit(errors, 6);
  if (bit(paper, 5) || bit(paper, 6) || bit(offline, 5)) {
    status.paper = Paper::kOut;
  } else if (bit(paper, 2) || bit(paper, 3)) {
    status.paper = Paper::kNearEnd;
  }
  status.raw = replies;
  return status;
}

std::string_view paperName(Paper paper) {
  switch (paper) {
    case Paper::kNearEnd:
      return "near_end";
    case Paper::kOut:
      return "out";
    case Paper::kOK:
      break;
  }
  return "ok";
}

std::string notReadyCauses(const PrinterStatus& status) {
  std::string causes;
  const auto add = [&causes](std::string_view cause) {
    if (!causes.empty()) {
      causes += ", ";
    }
    causes += cause;
  };
  if (status.paper == Paper::kOut) {
    add("paper out");
  }
  if (status.coverOpen) {
    add("cover open");
  }
  if (!status.online && causes.empty()) {
    add("offline");
  }
  return causes;
}

std::string rawHex(const std::array<std::uint8_t, 4>& replies) {
  return fmt::format("{:02x} {:02x} {:02x} {:02x}", replies[0], replies[1], replies[2], replies[3]);
}

}  // namespace escpos
