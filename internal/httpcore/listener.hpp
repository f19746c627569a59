#pragma once

#include "base/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <string>

namespace httpcore {

/// Opens a listening TCP socket on "host:port". Host names are resolved (IPv4 preferred);
/// an IPv6 literal without brackets, a port outside 0-65535 or a busy address fail with
/// "listen tcp ADDRESS: ..." and the system's reason.
base::Result<boost::asio::ip::tcp::acceptor> listenTCP(boost::asio::io_context& io, const std::string& address);

/// Gives the executor that the next accepted connection is to live on.
using ConnectionHome = std::function<boost::asio::any_io_executor()>;

/// Accepts connections until the listener is closed (then it gives no error), handing each
/// (with TCP_NODELAY set, in non-blocking mode) and its peer's address to the callback, which
/// must start its own task. Each socket is made on the executor that `home` gives for it, else
/// on the listener's. Temporary failures (out of
/// descriptors) are logged, summarised once they repeat (LogSummary with the period), and
/// retried after a growing pause; any other failure ends the loop and is returned.
boost::asio::awaitable<base::Status> acceptLoop(
    boost::asio::ip::tcp::acceptor& acceptor,
    std::function<void(boost::asio::ip::tcp::socket, const boost::asio::ip::tcp::endpoint& peer)> onConnection,
    std::chrono::milliseconds summaryPeriod = std::chrono::minutes(1), ConnectionHome home = {});

/// The completion of a connection's task: an exception that escaped it (a fault in a handler)
/// is logged as "http: panic serving PEER: WHAT"; only that connection ends.
std::function<void(std::exception_ptr)> logPanic(std::string peer);

/// The peer's address as "ip:port".
std::string peerName(const boost::asio::ip::tcp::endpoint& peer);

/// Runs a serving task on the io_context in this thread until it ends, then stops the
/// io_context (connections still open end with it); returns the task's status (an escaped
/// exception becomes an error).
base::Status runToCompletion(boost::asio::io_context& io, boost::asio::awaitable<base::Status> task);

}  // namespace httpcore
