#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace escpos {

/// The four real-time status requests a printer is asked, in this order: DLE EOT n with n = 1
/// (printer status), 2 (offline cause), 3 (error cause) and 4 (roll paper sensor).
inline constexpr std::array<std::uint8_t, 4> kStatusKinds{1, 2, 3, 4};

/// DLE EOT n: real-time status transmission (10 04 n). The printer answers with one byte at
/// once, even while it is offline or holds unprinted data.
std::string statusRequest(std::uint8_t n);

/// Whether a byte has the fixed bits of an answer to DLE EOT (bits 1 and 4 set, bits 0 and 7
/// clear). The first byte of an automatic status back block has bit 1 clear and the other three
/// have bit 4 clear, so unsolicited status never passes for an answer.
bool isStatusReply(std::uint8_t byte);

/// How much paper the roll sensor reports.
enum class Paper { kOK, kNearEnd, kOut };

/// A printer's state decoded from its answers to DLE EOT 1, 2, 3 and 4.
struct PrinterStatus {
  bool online = true;
  bool coverOpen = false;
  Paper paper = Paper::kOK;
  bool error = false;       ///< an autocutter, unrecoverable or auto-recoverable error
  bool feedButton = false;  ///< paper is being fed by the feed button
  bool drawerPin3High = false;
  std::array<std::uint8_t, 4> raw{};  ///< the four answers as received

  friend bool operator==(const PrinterStatus&, const PrinterStatus&) = default;
};

/// Decodes the answers to DLE EOT 1, 2, 3 and 4 (in that order). The bits, per the ESC/POS
/// command reference:
///   n=1: bit 2 drawer kick-out connector pin 3 high, bit 3 offline;
///   n=2: bit 2 cover open, bit 3 paper fed by the feed button, bit 5 printing stopped by paper
///        end, bit 6 error;
///   n=3: bit 2 recoverable error, bit 3 autocutter error, bit 5 unrecoverable error, bit 6
///        auto-recoverable error;
///   n=4: bits 2 and 3 roll paper near end, bits 5 and 6 roll paper end.
PrinterStatus decodeStatus(const std::array<std::uint8_t, 4>& replies);

/// "ok", "near_end" or "out".
std::string_view paperName(Paper paper);

/// What keeps the printer from printing, for a refusal: "paper out", "cover open", and
/// "offline" when the printer is offline for neither; joined by ", ". Empty when it is ready.
std::string notReadyCauses(const PrinterStatus& status);

/// The answers as lower-case hex bytes separated by blanks: "16 12 12 12".
std::string rawHex(const std::array<std::uint8_t, 4>& replies);

}  // namespace escpos
