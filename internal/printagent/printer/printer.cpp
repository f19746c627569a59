#include "printagent/printer/printer.hpp"

#include "base/strings.hpp"
#include "printagent/printer/lan.hpp"
#include "printagent/printer/usb.hpp"

#include <fmt/format.h>

#include <utility>

namespace printer {

bool isNetworkType(std::string_view connType) {
  const std::string type = base::ToLower(connType);
  return type == "lan" || type == "wifi" || type == "network";
}

boost::asio::awaitable<base::Result<Delivery>> Dispatcher::print(const Config& cfg, std::string_view data,
                                                                 PrintOptions options) {
  if (data.empty()) {
    co_return base::Error("empty print data");
  }
  // The type is matched whole and lower-cased, but not trimmed: that is the caller's job.
  const std::string type = base::ToLower(cfg.ConnType);
  if (isNetworkType(type)) {
    co_return co_await printLAN(*this, cfg, data, options);
  }
  if (type == "usb") {
    base::Result<std::string> job = co_await printUSB(cfg, data);
    if (!job) {
      co_return job.error();
    }
    co_return Delivery{.status = std::nullopt, .job = std::move(*job)};
  }
  if (type == "bt" || type == "bluetooth") {
    co_return base::Error("bluetooth printing is not supported yet; use LAN or USB");
  }
  co_return base::Error(fmt::format("unsupported conn_type: {}", cfg.ConnType));
}

boost::asio::awaitable<base::Result<StatusReport>> Dispatcher::readStatus(const Config& cfg) {
  if (!isNetworkType(cfg.ConnType)) {
    co_return base::Error(fmt::format("unsupported conn_type: {}", cfg.ConnType));
  }
  co_return co_await readStatusLAN(*this, cfg);
}

}  // namespace printer
