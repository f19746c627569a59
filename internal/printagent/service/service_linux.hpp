#pragma once

#include "printagent/service/service.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace service {

/// The unit's file name.
inline constexpr std::string_view kUnitName = "brelin-print-agent.service";

/// Where systemd looks for the user's own units: $XDG_CONFIG_HOME/systemd/user when that is an
/// absolute path, else $HOME/.config/systemd/user.
base::Result<std::string> userUnitDirectory();

/// One word of an ExecStart= line as systemd reads it back unchanged: bare when it holds only
/// letters, digits and _@+=:,./-, else in double quotes with \" \\ and \xNN escapes. A % is
/// doubled everywhere (specifiers), a $ in the arguments (environment variables; systemd does
/// not expand them in the program path).
std::string systemdWord(std::string_view word, bool program);

/// The unit that runs the program (an absolute path) with the arguments at login and again
/// after a failure; an error when the path holds a quote, a backslash or a control character,
/// which systemd refuses in a program path.
base::Result<std::string> SystemdUnit(std::string_view program, const std::vector<std::string>& args);

/// Writes the unit into the user's unit directory and enables and (re)starts it with
/// `systemctl --user`.
ServiceResult installSystemdUnit(const std::vector<std::string>& args);

/// Disables and stops the unit, removes its file and reloads systemd.
ServiceResult uninstallSystemdUnit();

/// The running binary from /proc/self/exe.
base::Result<std::string> linuxProgramPath();

}  // namespace service
