#pragma once

#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

/// The agent's road to a printer: raw TCP for network printers, CUPS jobs for USB printers, and
/// the listing of the system's print queues.
namespace printer {

/// A print target as the page described it.
struct Config {
  std::string ConnType;     ///< "lan", "wifi", "network", "usb", "bt" or "bluetooth", any case
  std::string Address;      ///< host name or IPv4 address of a network printer
  std::int64_t Port = 0;    ///< TCP port of a network printer; 0 or less means 9100
  std::string PrinterName;  ///< CUPS queue of a USB printer
};

/// What the page learns of a job that went out.
struct PrintOutcome {
  std::string job;  ///< CUPS request id of a USB job ("Kitchen_USB-12"); empty otherwise
};

/// Delivers the bytes, untouched, over the transport the connection type names. For a network
/// printer it returns once every byte is written (or the connection failed); for a USB printer
/// once CUPS has taken the job (or lp failed). Errors are short sentences meant for the page.
/// Await it directly: cfg and data are used in place, without a copy.
boost::asio::awaitable<base::Result<PrintOutcome>> Print(const Config& cfg, std::string_view data);

}  // namespace printer
