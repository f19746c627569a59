#pragma once

#include "base/error.hpp"
#include "base/process.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
/// system trust store; on both the user's Firefox profiles. May prompt for the user's password
/// through sudo. The message names each store and its outcome.
InstallResult InstallTrustedCert(std::string_view certPath);

/// The outcome of taking the CA out of the trust stores.
struct UninstallResult {
  std::vector<std::string> Stores;  ///< one line per store looked at: "STORE: OUTCOME"
  std::optional<base::Error> Err;   ///< present when the CA is still in a store where it was found
};

/// Takes the agent's CA out of every store that InstallTrustedCert writes, found by its name
/// there; never touches the certificate files. May prompt for the user's password through sudo.
UninstallResult UninstallTrustedCert();

/// The result of a failed step: not OK, the message and command line as given, and an error
/// "message: cause" that keeps the cause's code.
InstallResult formatResult(std::string message, std::string command, const base::Error& cause);

struct StoreRemoval;

/// The report of an uninstallation from each store's name and outcome: a line per store, and
/// an error naming the stores where the CA is still found.
UninstallResult summarizeRemovals(const std::vector<std::pair<std::string, StoreRemoval>>& stores);

/// Runs a command line given as its words, program first; through sudo when asked.
base::CommandResult runArgv(const std::vector<std::string>& argv, bool useSudo);

/// A command line as shown to the user: its words joined by blanks, each bare when the shell
/// would read it unchanged and double-quoted otherwise; "sudo" in front when asked.
std::string displayLine(const std::vector<std::string>& argv, bool useSudo);

/// The failed step's result: the program's output, trimmed, or the fixed text when it said
/// nothing; the command line; the program's status as the cause.
InstallResult stepFailure(const base::CommandResult& result, std::string fallback, std::string command);

/// The path of the named program on the search path or else in the sbin directories, which a
/// user's search path often lacks; empty when there is none.
std::string findTool(std::string_view name);

}  // namespace certinstall
