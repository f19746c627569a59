#pragma once

#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

/// Which of a child's output streams RunCommand captures.
enum class Capture {
  kStdout,           ///< standard output only; standard error is discarded
  kStdoutAndStderr,  ///< both, into one buffer in the order written
  kStdoutAndStderrApart,  ///< standard output into output, standard error into errors
};

/// The outcome of one child process run.
struct CommandResult {
  /// No error when the program ran and exited with status 0. Otherwise the reason:
  /// exec: "NAME": executable file not found in $PATH, "exit status N", "signal: N", or
  /// "killed after 30s without finishing" with the cause errc::timed_out.
  Status status;
  /// What the child wrote on the captured streams (also when it failed).
  std::string output;
  /// What the child wrote on standard error, with Capture::kStdoutAndStderrApart only.
  std::string errors;
};

/// Runs a program with the given arguments, the agent's environment and working directory, in
/// a process group of its own. A bare name is looked up in the absolute entries of PATH only
/// (".", an empty entry or any other relative one is skipped); a name with a slash must be an
/// absolute path. The input bytes are fed to its standard input followed by end of input
/// (standard input is /dev/null when there are none), to the end even while the agent stops
/// (FinishBeforeExit); they are not copied, so the caller keeps them until the run has ended.
/// Waits for the output to end and the child to exit without blocking the io thread. With a
/// limit, the child's process group is killed once the limit has passed and the run ends then.
/// Every child is started and looked after on one thread kept for them, whichever thread asks;
/// the caller resumes on its own executor.
boost::asio::awaitable<CommandResult> RunCommand(std::string program, std::vector<std::string> args,
                                                 std::string_view input, Capture capture,
                                                 std::optional<std::chrono::milliseconds> limit = std::nullopt);

/// RunCommand on an io_context of its own, for the modes that run before any server exists
/// (installing the CA, the login service): nothing on standard input, standard output and
/// standard error captured together. Blocks the calling thread until the child has ended, so it
/// is never called on an io thread.
CommandResult RunCommandSync(std::string program, std::vector<std::string> args);

}  // namespace base
