#pragma once

#include "printagent/service/service.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace service {

/// The LaunchAgent's label, also the base name of its property list.
inline constexpr std::string_view kLaunchAgentLabel = "com.brelin-print.agent";

/// The property list of a LaunchAgent that runs the program arguments (program first) at load
/// and again whenever it ends unsuccessfully, with standard output and standard error appended
/// to the log file. An error when a text holds a character XML cannot carry (most control
/// characters, bytes that are not UTF-8).
base::Result<std::string> LaunchAgentPlist(std::string_view label, const std::vector<std::string>& programArguments,
                                           std::string_view logPath);

/// Writes the LaunchAgent into ~/Library/LaunchAgents and loads it into the user's GUI session
/// with `launchctl bootstrap`, after `launchctl bootout` of an earlier one.
ServiceResult installLaunchAgent(const std::vector<std::string>& args);

/// Unloads the LaunchAgent with `launchctl bootout` and removes its property list.
ServiceResult uninstallLaunchAgent();

/// The running binary, as the loader found it; macOS only.
base::Result<std::string> darwinProgramPath();

}  // namespace service
