#pragma once

#include "base/error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace certinstall {

/// The outcome of installing the CA certificate, or of one step of it.
struct InstallResult {
  bool OK = false;              ///< installed, at least into the user's own store
  std::string Message;          ///< the outcome for a person to read; may hold a line break
  std::string Command;          ///< the command line that ran, or the one to run by hand
  std::optional<base::Error> Err;  ///< present exactly when the installation failed
};

/// Makes this computer trust the CA certificate at the path (white space around it is
/// trimmed): on macOS the login and System keychains, on Linux the user's NSS database and the
/// system trust store. May prompt for the user's password through sudo.
InstallResult InstallTrustedCert(std::string_view certPath);

/// The result of a failed step: not OK, the message and command line as given, and an error
/// "message: cause" that keeps the cause's code.
InstallResult formatResult(std::string message, std::string command, const base::Error& cause);

}  // namespace certinstall
