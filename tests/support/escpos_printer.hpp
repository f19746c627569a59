#pragma once

#include "support/loopback_printer.hpp"

#include <atomic>

namespace testsupport {

/// What an ESC/POS printer reports through DLE EOT n (n = 1 to 4), the real-time status
/// transmission of the ESC/POS command reference.
enum class PrinterState { kReady, kCoverOpen, kPaperNearEnd, kPaperOut, kError };

/// The state an EscPosPrinter reports; a base of its own so that it exists before the printer
/// starts answering.
class PrinterStateHolder {
 protected:
  std::atomic<PrinterState> state_{PrinterState::kReady};
};

/// A loopback printer modelled on an ESC/POS printer's raw TCP port: its responder answers each
/// real-time status request (DLE EOT n) at once with one byte from the state set, and it
/// records and misbehaves as its options say (a responder given in them is replaced).
class EscPosPrinter : private PrinterStateHolder, public LoopbackPrinter {
 public:
  EscPosPrinter() : EscPosPrinter(Options{}) {}
  explicit EscPosPrinter(Options options);

  /// What DLE EOT answers report from now on.
  void setState(PrinterState state) { state_ = state; }

  /// The one-byte answer to DLE EOT n in a state: fixed bits 0x12 plus the state's bits.
  static char statusByte(PrinterState state, int n);

 private:
  static Options withStatusAnswers(Options options, const std::atomic<PrinterState>& state);
};

}  // namespace testsupport
