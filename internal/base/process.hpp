#pragma once

#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace base {

/// Which of a child's output streams RunCommand captures.
enum class Capture {
  kStdout,           ///< standard output only; standard error is discarded
  kStdoutAndStderr,  ///< both, into one buffer in the order written
};

/// The outcome of one child process run.
struct CommandResult {
  /// No error when the program ran and exited with status 0. Otherwise the reason:
  /// exec: "NAME": executable file not found in $PATH, "exit status N", "signal: N".
  Status status;
  /// What the child wrote on the captured streams (also when it failed).
  std::string output;
};

/// Runs a program found on the search path with the given arguments, the agent's
/// environment and working directory. The input bytes are fed to its standard input followed
/// by end of input (standard input is /dev/null when there are none). Waits for the output to
/// end and the child to exit without blocking the io thread; there is no time limit.
boost::asio::awaitable<CommandResult> RunCommand(std::string program, std::vector<std::string> args,
                                                 std::string input, Capture capture);

/// RunCommand on an io_context of its own, for the modes that run before any server exists
/// (installing the CA, the login service): nothing on standard input, standard output and
/// standard error captured together. Blocks the calling thread until the child has ended, so it
/// is never called on an io thread.
CommandResult RunCommandSync(std::string program, std::vector<std::string> args);

}  // namespace base
