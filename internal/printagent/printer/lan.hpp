#pragma once

#include "base/error.hpp"
#include "printagent/printer/printer.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace printer {

/// Sends the bytes to a network printer over one raw TCP connection, in its turn at the
/// printer: resolving and connecting within the connect limit (RFC 8305 over every address the
/// dispatcher's destinations allow), then writing everything, half-closing, reading what the
/// printer sends and waiting until it acknowledged every byte, within the write limit. Errors
/// read "connect host:port: cause", "write: cause" and "printer busy: N jobs ahead" and keep
/// the cause's code; a refused port or address fails with the destinations' refusal (logged
/// once per target) before any connection is made. With checkStatus the status is read first
/// and a printer that cannot print gets nothing.
///
/// The job runs on the caller's executor, which must run one handler at a time (an io_context
/// run by one thread, as each of the server's is, or a strand): the job's parts share state.
boost::asio::awaitable<base::Result<Delivery>> printLAN(Dispatcher& dispatcher, const Config& cfg,
                                                        std::string_view data, PrintOptions options);

/// Asks a network printer for its status (DLE EOT 1 to 4, one at a time) in its turn, at a
/// destination the dispatcher allows, as printLAN does, on an executor such as printLAN's.
boost::asio::awaitable<base::Result<StatusReport>> readStatusLAN(Dispatcher& dispatcher, const Config& cfg);

/// The connection target "host:port": the trimmed address and the port, 9100 when the port is 0
/// or less. Empty when the address is blank.
std::string lanTarget(const Config& cfg);

}  // namespace printer
