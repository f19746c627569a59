#pragma once

#include "base/error.hpp"
#include "printagent/printer/printer.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace printer {

/// Sends the bytes to a network printer over one raw TCP connection: resolving and connecting
/// within 5 seconds, writing everything within 10 seconds, closing on every way out. Errors
/// read "connect host:port: cause" and "write: cause" and keep the cause's code.
boost::asio::awaitable<base::Status> printLAN(const Config& cfg, std::string_view data);

/// The connection target "host:port": the trimmed address and the port, 9100 when the port is 0
/// or less. Empty when the address is blank.
std::string lanTarget(const Config& cfg);

}  // namespace printer
