/*
 * Picks the platform's installer or remover at compile time and supplies helpers for finding
 * tools, running commands and reporting outcomes. Commands travel as word lists: runArgv executes
 * a list and displayLine renders one for a person, so the two agree as long as a caller gives both
 * the same words and sudo flag. A failed command becomes a result through stepFailure and
 * formatResult, while removal outcomes are gathered by summarizeRemovals.
 */
#include "printagent/certinstall/certinstall.hpp"

#include "printagent/certinstall/certinstall_darwin.hpp"
#include "printagent/certinstall/certinstall_linux.hpp"
#include "printagent/certinstall/nss.hpp"

#include "base/quote.hpp"
#include "base/strings.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace certinstall {

InstallResult InstallTrustedCert(std::string_view certPath) {
#if defined(__APPLE__)
  return installTrustedCert(certPath);
#elif defined(__linux__)
  return installTrustedCertLinux(certPath);
#else
  return InstallResult{false, {}, {}, base::Error("installing the CA is not supported on this system")};
#endif
}

UninstallResult UninstallTrustedCert() {
#if defined(__APPLE__)
  return uninstallTrustedCertDarwin();
#elif defined(__linux__)
  return uninstallTrustedCertLinux(linuxTrustTargets());
#else
  return UninstallResult{{}, base::Error("removing the CA is not supported on this system")};
#endif
}

UninstallResult summarizeRemovals(const std::vector<std::pair<std::string, StoreRemoval>>& stores) {
  UninstallResult result;
  std::vector<std::string> remaining;
  for (const auto& [name, outcome] : stores) {
    result.Stores.push_back(fmt::format("{}: {}", name, removalText(outcome)));
    // Only kFailed counts as the CA remaining; a skipped store gets its line but causes no error.
    if (outcome.removal == Removal::kFailed) {
      remaining.push_back(name);
    }
  }
  if (!remaining.empty()) {
    result.Err = base::Error(fmt::format("the local CA is still in: {}", fmt::join(remaining, ", ")));
  }
  return result;
}

InstallResult formatResult(std::string message, std::string command, const base::Error& cause) {
  // The error is built first, because the return statement moves message away.
  base::Error err = cause.Wrap(message);
  return InstallResult{false, std::move(message), std::move(command), std::move(err)};
}

base::CommandResult runArgv(const std::vector<std::string>& argv, bool useSudo) {
  if (useSudo) {
    return base::RunCommandSync("sudo", argv);
  }
  // argv must not be empty here: its first word is the program and the rest are the arguments.
  return base::RunCommandSync(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
}

std::string displayLine(const std::vector<std::string>& argv, bool useSudo) {
  constexpr std::string_view kSafe =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_@%+=:,./-";
  std::vector<std::string> words;
  if (useSudo) {
    words.emplace_back("sudo");
  }
  for (const std::string& arg : argv) {
    // An empty word is quoted too, since printed bare it would vanish from the line.
    words.push_back(!arg.empty() && arg.find_first_not_of(kSafe) == std::string::npos ? arg : base::Quote(arg));
  }
  return fmt::format("{}", fmt::join(words, " "));
}

InstallResult stepFailure(const base::CommandResult& result, std::string fallback, std::string command) {
  std::string text(base::TrimSpace(result.output));
  return formatResult(text.empty() ? std::move(fallback) : std::move(text), std::move(command), result.status.error());
}

std::string findTool(std::string_view name) {
  namespace fs = std::filesystem;
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH"); path != nullptr) {
    std::string_view rest(path);
    while (!rest.empty()) {
      // An empty entry between two colons is kept and searched as the current directory: "/a::/b"
      // gives "/a", "" and "/b".
      const std::size_t colon = rest.find(':');
      dirs.emplace_back(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  dirs.insert(dirs.end(), {"/usr/local/sbin", "/usr/sbin", "/sbin"});
  for (const std::string& dir : dirs) {
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    std::error_code ec;
    // access also succeeds for a directory that may be entered, so directories are ruled out
    // separately; the error_code overload keeps that check from throwing.
    if (::access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate, ec)) {
      return candidate.string();
    }
  }
  return {};
}

}  // namespace certinstall
