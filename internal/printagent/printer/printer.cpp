#include "printagent/printer/printer.hpp"

#include "base/strings.hpp"
#include "printagent/printer/lan.hpp"
#include "printagent/printer/usb.hpp"

#include <fmt/format.h>

namespace printer {

boost::asio::awaitable<base::Result<PrintOutcome>> Print(const Config& cfg, std::string_view data) {
  if (data.empty()) {
    co_return base::Error("empty print data");
  }
  // The type is matched whole and lower-cased, but not trimmed: that is the caller's job.
  const std::string type = base::ToLower(cfg.ConnType);
  if (type == "lan" || type == "wifi" || type == "network") {
    const base::Status sent = co_await printLAN(cfg, data);
    if (!sent) {
      co_return sent.error();
    }
    co_return PrintOutcome{};
  }
  if (type == "usb") {
    base::Result<std::string> job = co_await printUSB(cfg, data);
    if (!job) {
      co_return job.error();
    }
    co_return PrintOutcome{.job = std::move(*job)};
  }
  if (type == "bt" || type == "bluetooth") {
    co_return base::Error("bluetooth printing is not supported yet; use LAN or USB");
  }
  co_return base::Error(fmt::format("unsupported conn_type: {}", cfg.ConnType));
}

}  // namespace printer
