#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace escpos {

/// What the test receipt shows: the shop, how the printer was reached, the paper width, the
/// agent and the moment of printing.
struct TestReceiptInfo {
  std::string ShopName;
  std::string ConnType;     ///< as the page sent it
  std::string Address;      ///< as the page sent it
  std::int64_t Port = 0;    ///< 0 or less stands for 9100
  std::string PrinterName;  ///< as the page sent it
  std::int64_t PaperWidth = 0;  ///< millimetres; 0 or less leaves out the paper line
  std::string Version;
  std::string Platform;
  std::tm Time{};  ///< broken-down time already in the zone it is printed in
};

/// The bytes of the agent's own test receipt. Does no I/O and never fails.
std::string BuildTestReceipt(const TestReceiptInfo& info);

/// The text's bytes unchanged, followed by one line feed.
std::string asciiLine(std::string_view text);

/// Characters in a rule line: 32 for paper of 58 mm or less, else 42.
int lineWidth(std::int64_t paperWidth);

/// The printable ASCII characters of a UTF-8 text (space to tilde; every other code point and
/// every invalid byte dropped), trimmed; the fallback when nothing is left.
std::string asciiOnly(std::string_view text, std::string_view fallback);

/// How the receipt describes the connection: "USB ...", "Bluetooth", "BT ..." or "LAN host:port".
std::string connLabel(const TestReceiptInfo& info);

}  // namespace escpos
