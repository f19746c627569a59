#include "printagent/certinstall/certinstall_darwin.hpp"

#include "base/process.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdlib>
#include <filesystem>

namespace certinstall {

InstallResult installTrustedCert(std::string_view certPath) {
  const std::string path(base::TrimSpace(certPath));
  if (path.empty()) {
    return InstallResult{false, {}, {}, base::Error("cert file required")};
  }
  InstallResult login = addTrustedCertToKeychain(path, loginKeychainPath(), false);
  if (!login.OK) {
    return login;
  }
  InstallResult system = addTrustedCertToKeychain(path, std::string(kSystemKeychain), true);
  if (system.OK) {
    system.Message =
        "Local CA installed to login + System keychains. Quit Chrome completely (Cmd+Q), reopen, then open "
        "https://127.0.0.1:9110/health";
    return system;
  }
  // The System step's own failure is dropped: the login keychain already serves Safari.
  login.Command = manualInstallCommand(path);
  login.Message = "Local CA installed to login keychain (Safari OK). For Chrome, run:\n" + login.Command;
  return login;
}

InstallResult addTrustedCertToKeychain(const std::string& certPath, const std::string& keychainPath, bool useSudo) {
  std::vector<std::string> args{"add-trusted-cert", "-d", "-r", "trustRoot", "-p", "ssl", "-k", keychainPath, certPath};
  std::string command = fmt::format("security {}", fmt::join(args, " "));
  base::CommandResult run;
  if (useSudo) {
    command.insert(0, "sudo ");
    args.insert(args.begin(), "security");
    run = base::RunCommandSync("sudo", std::move(args));
  } else {
    run = base::RunCommandSync("security", std::move(args));
  }
  if (!run.status) {
    std::string text(base::TrimSpace(run.output));
    if (text.empty()) {
      text = useSudo ? "sudo security add-trusted-cert failed (enter Mac login password when prompted)"
                     : "security add-trusted-cert failed";
    }
    return formatResult(std::move(text), std::move(command), run.status.error());
  }
  const std::string_view label = keychainPath == kSystemKeychain ? "System keychain" : "login keychain";
  return InstallResult{true, fmt::format("Local CA installed to {}.", label), std::move(command), std::nullopt};
}

std::string loginKeychainPath() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return "login.keychain";
  }
  return (std::filesystem::path(home) / "Library" / "Keychains" / "login.keychain-db").lexically_normal().string();
}

std::string manualInstallCommand(const std::string& certPath) {
  return fmt::format("sudo security add-trusted-cert -d -r trustRoot -p ssl -k {} {}", base::Quote(kSystemKeychain),
                     base::Quote(certPath));
}

}  // namespace certinstall
