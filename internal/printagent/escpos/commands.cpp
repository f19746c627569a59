#include "printagent/escpos/commands.hpp"

namespace escpos {

std::string Init() { return {'\x1b', '@'}; }

std::string Align(unsigned char n) { return {'\x1b', 'a', static_cast<char>(n)}; }

std::string Bold(bool on) { return {'\x1b', 'E', on ? '\x01' : '\x00'}; }

std::string LineFeed(int n) { return std::string(n > 0 ? static_cast<std::size_t>(n) : 0, '\n'); }

std::string Cut() { return {'\x1d', 'V', '\x00'}; }

}  // namespace escpos
