#pragma once

#include "base/error.hpp"
#include "printagent/printer/printer.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace printer {

/// Hands a USB job to the background and returns at once; fails only when the printer name is
/// blank. The outcome of the CUPS submission is only logged.
boost::asio::awaitable<base::Status> printUSB(const Config& cfg, std::string_view data);

/// Starts the submission task with its own copy of the bytes and logs the queued line. Never
/// fails: every failure of the submission is logged.
boost::asio::awaitable<base::Status> printUSBCups(const Config& cfg, std::string_view data);

/// The submission task: feeds the bytes to lp as a raw job on the named queue, waits for lp to
/// exit and logs the done or failed line.
boost::asio::awaitable<void> submitCupsJob(std::string name, std::string data);

/// The ten lp arguments of a raw job on the named queue.
std::vector<std::string> lpArguments(const std::string& name);

/// Runs a task nobody awaits on the executor; an exception escaping it is logged with the
/// queue name instead of being lost or ending the process.
void spawnBackground(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
                     std::string name);

}  // namespace printer
