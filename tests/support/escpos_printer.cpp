#include "support/escpos_printer.hpp"

#include <cstdint>
#include <string>
#include <utility>

namespace testsupport {
namespace {

// DLE EOT n: 10 04 n.
constexpr char kDLE = 0x10;
constexpr char kEOT = 0x04;

}  // namespace

EscPosPrinter::EscPosPrinter(Options options) : LoopbackPrinter(withStatusAnswers(std::move(options), state_)) {}

LoopbackPrinter::Options EscPosPrinter::withStatusAnswers(Options options, const std::atomic<PrinterState>& state) {
  options.responder = [&state](std::string_view received, std::size_t fresh) {
    // Each request completed by the new bytes gets its byte. A request cannot overlap another
    // (its last byte is 1 to 4, never DLE), so looking from two bytes before the new ones finds
    // each exactly once.
    std::string answer;
    for (std::size_t at = fresh >= 2 ? fresh - 2 : 0; at + 2 < received.size(); ++at) {
      const int n = static_cast<unsigned char>(received[at + 2]);
      if (received[at] == kDLE && received[at + 1] == kEOT && n >= 1 && n <= 4) {
        answer.push_back(statusByte(state.load(), n));
      }
    }
    return answer;
  };
  return options;
}

char EscPosPrinter::statusByte(PrinterState state, int n) {
  // The bits per request (n = 1 printer, 2 offline cause, 3 error cause, 4 roll paper sensor).
  std::uint8_t bits = 0;
  switch (state) {
    case PrinterState::kReady:
      break;
    case PrinterState::kCoverOpen:
      bits = n == 1 ? 0x08 : n == 2 ? 0x04 : 0;  // offline; cover open
      break;
    case PrinterState::kPaperNearEnd:
      bits = n == 4 ? 0x0c : 0;  // near-end sensor
      break;
    case PrinterState::kPaperOut:
      bits = n == 1 ? 0x08 : n == 2 ? 0x20 : n == 4 ? 0x6c : 0;  // offline; stopped by paper end; end sensor
      break;
    case PrinterState::kError:
      bits = n == 1 ? 0x08 : n == 2 ? 0x40 : n == 3 ? 0x08 : 0;  // offline; error; autocutter error
      break;
  }
  return static_cast<char>(0x12 | bits);
}

}  // namespace testsupport
