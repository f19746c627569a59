#pragma once

#include <map>
#include <string>
#include <vector>

namespace testsupport {

/// The result of running a command to its end.
struct CommandOutput {
  int status = -1;  // the exit status, 128 + the signal's number for a killed command, -1 when it did not start
  std::string out;
};

/// Runs a command (no shell; the program is looked up on this process's PATH) to its end and
/// captures its standard output; standard error is kept apart unless mergeStderr. env entries
/// replace or add variables of the command's environment; an empty value unsets one.
CommandOutput runCommand(const std::vector<std::string>& argv, bool mergeStderr = false,
                         const std::map<std::string, std::string>& env = {});

/// The process's environment with the changes made: entries replace or add variables, an
/// empty value unsets one. For starting children.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& changes);

/// The strings as a null-terminated array for exec and posix_spawn; they must outlive it.
std::vector<char*> argvPointers(std::vector<std::string>& strings);

}  // namespace testsupport
