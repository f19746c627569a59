#include "base/strings.hpp"
#include "printagent/printer/usb.hpp"

namespace printer {

boost::asio::awaitable<base::Result<std::string>> printUSB(const Config& cfg, std::string_view data) {
  const std::string_view name = base::TrimSpace(cfg.PrinterName);
  if (name.empty()) {
    co_return base::Error("printer_name required for USB printer");
  }
  co_return co_await printUSBCups(std::string(name), data);
}

}  // namespace printer
