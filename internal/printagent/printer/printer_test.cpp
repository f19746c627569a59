#include "printagent/printer/printer.hpp"

#include "printagent/printer/test_support.hpp"

#include <gtest/gtest.h>

namespace printer {
namespace {

// Each type is sent with a blank address and a blank printer name, so every transport refuses
// the job before any connection or command, with a message that shows which one was reached.
TEST(Print, DispatchesByConnectionType) {
  struct Case {
    std::string connType;
    std::string data;
    std::string wantError;
  };
  const std::string kLan = "address required for LAN printer";
  const std::string kUsb = "printer_name required for USB printer";
  const std::string kBluetooth = "bluetooth printing is not supported yet; use LAN or USB";
  const Case cases[] = {
      {"lan", "", "empty print data"},
      {"usb", "", "empty print data"},
      {"Serial", "", "empty print data"},
      {"lan", "x", kLan},
      {"LAN", "x", kLan},
      {"WiFi", "x", kLan},
      {"NETWORK", "x", kLan},
      {"nEtWoRk", "x", kLan},
      {"usb", "x", kUsb},
      {"USB", "x", kUsb},
      {"bt", "x", kBluetooth},
      {"BT", "x", kBluetooth},
      {"Bluetooth", "x", kBluetooth},
      {"Serial", "x", "unsupported conn_type: Serial"},
      {" lan", "x", "unsupported conn_type:  lan"},
      {"usb ", "x", "unsupported conn_type: usb "},
      {"", "x", "unsupported conn_type: "},
      {"lan/usb", "x", "unsupported conn_type: lan/usb"},
  };
  for (const Case& c : cases) {
    const Config cfg{c.connType, "  ", 9100, " \t"};
    const base::Status status = test::runToEnd(test::print(cfg, c.data));
    ASSERT_FALSE(status.has_value()) << "type " << c.connType;
    EXPECT_EQ(status.error().message(), c.wantError) << "type " << c.connType;
    EXPECT_FALSE(status.error().cause()) << "type " << c.connType;
  }
}

}  // namespace
}  // namespace printer
