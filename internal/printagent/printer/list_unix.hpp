#pragma once

#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace printer {

/// The names of the system's print queues, in the order lpstat prints them: from "lpstat -e",
/// else from "lpstat -a", else from "lpstat -p" (whose error is the only one reported).
boost::asio::awaitable<base::Result<std::vector<std::string>>> ListSystemPrinters();

/// Runs lpstat with the single flag ("-e", "-a" or "-p") and reads the printer names from its
/// standard output. Await it directly: the flag is used in place.
boost::asio::awaitable<base::Result<std::vector<std::string>>> lpstatNames(std::string_view flag);

/// The printer named by a status line of "lpstat -p" (English or Simplified Chinese); empty
/// when the line names none.
std::string parsePrinterLine(std::string_view line);

/// The printer named by a line of "lpstat -a" (English or Simplified Chinese), falling back to
/// parsePrinterLine; empty when the line names none.
std::string parseAcceptingLine(std::string_view line);

}  // namespace printer
