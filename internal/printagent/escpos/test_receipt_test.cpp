#include "printagent/escpos/test_receipt.hpp"

#include <gtest/gtest.h>

namespace escpos {
namespace {

using namespace std::string_literals;

// 2026-07-02 09:05:03 in the receipt's own zone.
std::tm sampleTime() {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 6;
  t.tm_mday = 2;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 3;
  return t;
}

TestReceiptInfo lanInfo() {
  TestReceiptInfo info;
  info.ShopName = "Brelin";
  info.ConnType = "lan";
  info.Address = "192.168.1.50";
  info.PaperWidth = 80;
  info.Version = "1.0.0";
  info.Platform = "darwin/amd64";
  info.Time = sampleTime();
  return info;
}

// The fixed head and tail of every receipt, byte for byte.
const std::string kHead = "\x1b@"s + "\x1b\x61\x01"s + "\x1b\x45\x01"s + "Brelin Test Print\n" + "\x1b\x45\x00"s;
const std::string kTail = "\x1b\x61\x01"s + "PRINT OK\n" + "\n\n\n" + "\x1d\x56\x00"s;
const std::string k42 = std::string(42, '-') + "\n";
const std::string k32 = std::string(32, '-') + "\n";

TEST(BuildTestReceipt, WritesEveryStepInOrder) {
  struct Case {
    const char* name;
    TestReceiptInfo info;
    std::string want;
  };
  TestReceiptInfo usb58 = lanInfo();
  usb58.ShopName = "  Corner Cafe  ";
  usb58.ConnType = "usb";
  usb58.PrinterName = "Counter_USB";
  usb58.PaperWidth = 58;
  TestReceiptInfo noWidth = lanInfo();
  noWidth.ShopName = "";
  noWidth.Port = 9101;
  noWidth.PaperWidth = 0;
  TestReceiptInfo lateInDay = lanInfo();
  lateInDay.Time.tm_year = 987 - 1900;
  lateInDay.Time.tm_mon = 11;
  lateInDay.Time.tm_mday = 31;
  lateInDay.Time.tm_hour = 23;
  lateInDay.Time.tm_min = 59;
  lateInDay.Time.tm_sec = 59;

  const Case cases[] = {
      {"LAN on 80 mm paper", lanInfo(),
       kHead + "Brelin\n" + "\x1b\x61\x00"s + k42 + "Conn: LAN 192.168.1.50:9100\n" + "Paper: 80mm\n" +
           "Agent: 1.0.0 (darwin/amd64)\n" + "Time: 2026-07-02 09:05:03\n" + k42 + kTail},
      {"USB on 58 mm paper", usb58,
       kHead + "Corner Cafe\n" + "\x1b\x61\x00"s + k32 + "Conn: USB Counter_USB\n" + "Paper: 58mm\n" +
           "Agent: 1.0.0 (darwin/amd64)\n" + "Time: 2026-07-02 09:05:03\n" + k32 + kTail},
      {"no paper width leaves out the paper line", noWidth,
       kHead + "Brelin Shop\n" + "\x1b\x61\x00"s + k32 + "Conn: LAN 192.168.1.50:9101\n" +
           "Agent: 1.0.0 (darwin/amd64)\n" + "Time: 2026-07-02 09:05:03\n" + k32 + kTail},
      {"four-digit year and two-digit fields", lateInDay,
       kHead + "Brelin\n" + "\x1b\x61\x00"s + k42 + "Conn: LAN 192.168.1.50:9100\n" + "Paper: 80mm\n" +
           "Agent: 1.0.0 (darwin/amd64)\n" + "Time: 0987-12-31 23:59:59\n" + k42 + kTail},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BuildTestReceipt(c.info), c.want) << c.name;
  }
}

TEST(BuildTestReceipt, SendsAddressVersionAndPlatformAsTheyAre) {
  TestReceiptInfo info = lanInfo();
  info.Address = " caf\xc3\xa9.local ";
  info.Version = "1.0.0-\xe6\xb5\x8b";
  const std::string receipt = BuildTestReceipt(info);
  EXPECT_NE(receipt.find("Conn: LAN  caf\xc3\xa9.local :9100\n"), std::string::npos);
  EXPECT_NE(receipt.find("Agent: 1.0.0-\xe6\xb5\x8b (darwin/amd64)\n"), std::string::npos);
}

TEST(ConnLabel, DescribesTheConnectionByType) {
  struct Case {
    std::string connType, address;
    std::int64_t port;
    std::string printerName, want;
  };
  const Case cases[] = {
      {"lan", "192.168.1.50", 0, "", "LAN 192.168.1.50:9100"},
      {"LAN", "192.168.1.50", -5, "", "LAN 192.168.1.50:9100"},
      {"wifi", "printer.local", 9101, "Kitchen", "LAN printer.local:9101"},
      {"", " 10.0.0.9 ", 0, "", "LAN  10.0.0.9 :9100"},
      {"usb", "", 0, "Counter_USB", "USB Counter_USB"},
      {"USB", "", 0, "", "USB"},
      {"usb", "", 0, "   ", "USB printer"},
      {"usb", "", 0, "\xe6\x94\xb6\xe9\x93\xb6", "USB printer"},
      {"usb ", "192.168.1.50", 0, "Counter_USB", "LAN 192.168.1.50:9100"},
      {"bt", "", 0, "", "Bluetooth"},
      {"Bluetooth", "", 0, "", "Bluetooth"},
      {"bluetooth", "", 0, "Pocket-58", "BT Pocket-58"},
      {"serial", "1.2.3.4", 7, "x", "LAN 1.2.3.4:7"},
  };
  for (const Case& c : cases) {
    TestReceiptInfo info;
    info.ConnType = c.connType;
    info.Address = c.address;
    info.Port = c.port;
    info.PrinterName = c.printerName;
    EXPECT_EQ(connLabel(info), c.want) << "type " << c.connType << " name " << c.printerName;
  }
}

TEST(AsciiOnly, KeepsPrintableAsciiOrFallsBack) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"Corner Shop", "Corner Shop"},
      {"Caf\xc3\xa9 \xc3\x9cmlaut", "Caf mlaut"},
      {"\xe5\xb8\x83\xe6\x9e\x97\xe5\xb0\x8f\xe5\xba\x97", "FALLBACK"},  // Chinese only
      {"   ", "FALLBACK"},
      {"", "FALLBACK"},
      {"\tTab\r\nLine\x7f", "TabLine"},
      {"A\xff\xfe" "B\xc3", "AB"},            // invalid bytes dropped
      {"\xe6\xb5 x", "x"},                   // truncated sequence, then trimmed
      {" ~tilde and space~ ", "~tilde and space~"},
      {"\xef\xbf\xbd", "FALLBACK"},          // U+FFFD itself is not ASCII
  };
  for (const Case& c : cases) {
    EXPECT_EQ(asciiOnly(c.text, "FALLBACK"), c.want) << c.text;
  }
}

TEST(LineWidth, IsNarrowUpTo58Millimetres) {
  const std::pair<std::int64_t, int> cases[] = {{-1, 32}, {0, 32}, {57, 32}, {58, 32},
                                                {59, 42}, {76, 42}, {80, 42}, {112, 42}};
  for (const auto& [paper, want] : cases) {
    EXPECT_EQ(lineWidth(paper), want) << paper;
  }
}

TEST(AsciiLine, AddsOneLineFeedAndFiltersNothing) {
  EXPECT_EQ(asciiLine(""), "\n");
  EXPECT_EQ(asciiLine("Caf\xc3\xa9\t\x1b"), "Caf\xc3\xa9\t\x1b\n");
}

}  // namespace
}  // namespace escpos
