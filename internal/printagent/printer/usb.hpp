#pragma once

#include "base/error.hpp"
#include "printagent/printer/printer.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace printer {

/// Submits a USB job through CUPS and waits for lp to end: the job's request id
/// ("Kitchen_USB-12") once CUPS has accepted it. Fails when the printer name is blank, or with
/// printUSBCups's error.
boost::asio::awaitable<base::Result<std::string>> printUSB(const Config& cfg, std::string_view data);

/// Feeds the bytes to lp as a raw job on the named queue under the CUPS command limit and logs
/// the queued line, then the done or the failed line. Gives the request id lp printed (empty
/// when it printed none), or an error whose text is lp's own complaint on one line (or what
/// went wrong when it has none: it could not start, it was killed at the limit).
boost::asio::awaitable<base::Result<std::string>> printUSBCups(std::string name, std::string_view data);

/// The ten lp arguments of a raw job on the named queue.
std::vector<std::string> lpArguments(const std::string& name);

/// The request id in lp's output "request id is Kitchen_USB-12 (1 file(s))"; empty when there
/// is none.
std::string parseRequestId(std::string_view output);

}  // namespace printer
