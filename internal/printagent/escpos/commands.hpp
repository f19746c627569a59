#pragma once

#include <string>

/// ESC/POS command bytes for the receipt printers the agent drives.
namespace escpos {

/// ESC @: initialise the printer (1B 40).
std::string Init();

/// ESC a n: select justification; the receipt uses 0 for left and 1 for centred (1B 61 n).
std::string Align(unsigned char n);

/// ESC E n: emphasised mode on (1B 45 01) or off (1B 45 00).
std::string Bold(bool on);

/// LF repeated n times: print and feed one line each; nothing for a count below 1.
std::string LineFeed(int n);

/// GS V 0: full cut (1D 56 00).
std::string Cut();

}  // namespace escpos
