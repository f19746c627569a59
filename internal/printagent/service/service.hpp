#pragma once

#include "base/error.hpp"
#include "base/process.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace service {

/// The service's name: the systemd unit is NAME.service, the macOS log NAME.log.
inline constexpr std::string_view kServiceName = "brelin-print-agent";

/// The kinds of login service the agent can install itself as.
enum class System {
  kLinux,   ///< a systemd user unit, driven with `systemctl --user`
  kDarwin,  ///< a LaunchAgent, driven with `launchctl`
};

/// The kind this computer uses: the one of the system the agent was built for. The environment
/// variable PRINT_AGENT_TEST_SERVICE_SYSTEM ("linux" or "darwin") picks one for tests; it is
/// read here and nowhere else.
System ServiceSystem();

/// The outcome of installing or removing the service.
struct ServiceResult {
  std::vector<std::string> Steps;  ///< what was done, in order: files written or removed, commands run
  std::string Message;             ///< the outcome; after a failure, the commands to run by hand
  std::optional<base::Error> Err;  ///< present exactly when a step failed
};

/// Installs the agent as a login service of the user who runs it: the running binary with the
/// arguments given, started now, at every login and again after a failure. Run again, it
/// replaces the service with the new arguments.
ServiceResult InstallService(const std::vector<std::string>& args);

/// Stops the login service and removes it. Without one installed there is nothing to do.
ServiceResult UninstallService();

/// The absolute path of the running binary.
base::Result<std::string> ProgramPath();

/// $HOME, or the error "$HOME is not defined".
base::Result<std::string> homeDirectory();

/// Writes the file whole through a temporary file and a rename (mode 0644), making missing
/// parent directories first.
base::Status replaceFile(const std::string& path, std::string_view contents);

/// A command: the program, found on the search path, and its arguments.
using Command = std::vector<std::string>;

/// A command line for a person to run in a shell: each word bare when the shell reads it
/// unchanged, else in single quotes.
std::string shellLine(const Command& argv);

/// Runs the command and waits for it, with standard output and standard error captured together.
base::CommandResult runStep(const Command& argv);

/// Runs the commands in order, each noted in the steps as "command: LINE", with standard output
/// and standard error captured together. At the first that fails it sets the error ("LINE:
/// OUTPUT: CAUSE") and a message that gives that command, the ones after it and then the
/// follow-ups, to run by hand, and returns false.
bool runSteps(ServiceResult& result, const std::vector<Command>& commands, const std::vector<Command>& followUps = {});

/// The message that hands the user commands to run by hand.
std::string byHand(const std::vector<Command>& commands);

}  // namespace service
