#include "printagent/escpos/test_receipt.hpp"

#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "printagent/escpos/commands.hpp"

#include <fmt/format.h>

namespace escpos {

std::string asciiLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  return line;
}

int lineWidth(std::int64_t paperWidth) { return paperWidth <= 58 ? 32 : 42; }

std::string asciiOnly(std::string_view text, std::string_view fallback) {
  std::string kept;
  while (!text.empty()) {
    const base::DecodedRune r = base::DecodeRune(text);
    if (r.rune >= 0x20 && r.rune <= 0x7e) {
      kept.push_back(static_cast<char>(r.rune));
    }
    text.remove_prefix(r.width);
  }
  const std::string_view trimmed = base::TrimSpace(kept);
  return std::string(trimmed.empty() ? fallback : trimmed);
}

std::string connLabel(const TestReceiptInfo& info) {
  const std::string type = base::ToLower(info.ConnType);
  if (type == "usb") {
    return info.PrinterName.empty() ? "USB" : "USB " + asciiOnly(info.PrinterName, "printer");
  }
  if (type == "bt" || type == "bluetooth") {
    return info.PrinterName.empty() ? "Bluetooth" : "BT " + asciiOnly(info.PrinterName, "printer");
  }
  return fmt::format("LAN {}:{}", info.Address, info.Port > 0 ? info.Port : 9100);
}

std::string BuildTestReceipt(const TestReceiptInfo& info) {
  const std::string rule(static_cast<std::size_t>(lineWidth(info.PaperWidth)), '-');
  const std::tm& t = info.Time;

  std::string out;
  out += Init();
  out += Align(1);
  out += Bold(true);
  out += asciiLine("Brelin Test Print");
  out += Bold(false);
  out += asciiLine(asciiOnly(info.ShopName, "Brelin Shop"));
  out += Align(0);
  out += asciiLine(rule);
  out += asciiLine("Conn: " + connLabel(info));
  if (info.PaperWidth > 0) {
    out += asciiLine(fmt::format("Paper: {}mm", info.PaperWidth));
  }
  out += asciiLine(fmt::format("Agent: {} ({})", info.Version, info.Platform));
  out += asciiLine(fmt::format("Time: {:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", t.tm_year + 1900,
                               t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec));
  out += asciiLine(rule);
  out += Align(1);
  out += asciiLine("PRINT OK");
  out += LineFeed(3);
  out += Cut();
  return out;
}

}  // namespace escpos
