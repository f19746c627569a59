/*
 * Adds the CA to the macOS keychains and Firefox profiles, or removes it, by running the security
 * tool and the NSS helpers. An installation ends when the login keychain step fails, turns a
 * failed System step into a command to run by hand, and reports a failed profile only as a line of
 * the message. Removal visits each store whatever happened to the one before and leaves the
 * verdict to summarizeRemovals. The overloads without a profile list look the profiles up under
 * HOME and pass them on.
 */
#include "printagent/certinstall/certinstall_darwin.hpp"

#include "base/process.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdlib>
#include <filesystem>
#include <utility>

namespace certinstall {

namespace {

// Declared early because the installer calls it before its definition; the unnamed namespace
// further down is the same one reopened.
InstallResult installIntoKeychains(std::string_view certPath);

std::vector<std::string> userFirefoxProfiles() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return {};
  }
  return firefoxProfiles(firefoxProfileRoots(home, true));
}

// The Firefox profiles' lines: one per profile, or one for them all when certutil is missing.
std::vector<std::string> installIntoFirefox(const std::string& certPath, const std::vector<std::string>& profiles) {
  if (profiles.empty()) {
    return {};
  }
  // The tool is looked up only once there is a profile, so a user without Firefox is not told to
  // install nss.
  if (!haveCertutil()) {
    return {"Firefox profiles: skipped: certutil not found; install nss with Homebrew (brew install nss), then run "
            "-install-cert again"};
  }
  std::vector<std::string> lines;
  for (const std::string& profile : profiles) {
    const InstallResult added = addCertToNSSDatabase(certPath, profile);
    lines.push_back(fmt::format("Firefox profile {}: {}", profile, added.OK ? "installed" : "failed: " + added.Message));
  }
  return lines;
}

}  // namespace

InstallResult installTrustedCert(std::string_view certPath) { return installTrustedCert(certPath, userFirefoxProfiles()); }

InstallResult installTrustedCert(std::string_view certPath, const std::vector<std::string>& firefoxProfiles) {
  InstallResult result = installIntoKeychains(certPath);
  // OK is also true when only the login keychain took the CA, so profiles are still written after
  // a failed System step.
  if (result.OK) {
    for (const std::string& line : installIntoFirefox(std::string(base::TrimSpace(certPath)), firefoxProfiles)) {
      result.Message += "\n" + line;
    }
  }
  return result;
}

UninstallResult uninstallTrustedCertDarwin() { return uninstallTrustedCertDarwin(userFirefoxProfiles()); }

UninstallResult uninstallTrustedCertDarwin(const std::vector<std::string>& firefoxProfiles) {
  std::vector<std::pair<std::string, StoreRemoval>> stores;
  stores.emplace_back("login keychain", removeFromKeychain(loginKeychainPath(), false));
  stores.emplace_back("System keychain", removeFromKeychain(std::string(kSystemKeychain), true));
  // With no profiles the value is never used, so the search for certutil is spared.
  const bool certutil = firefoxProfiles.empty() || haveCertutil();
  for (const std::string& profile : firefoxProfiles) {
    stores.emplace_back("Firefox profile " + profile,
                        certutil ? removeCertFromNSSDatabase(profile)
                                 : StoreRemoval{Removal::kSkipped, "certutil not found; install nss with Homebrew "
                                                                   "(brew install nss) to look into it"});
  }
  return summarizeRemovals(stores);
}

StoreRemoval removeFromKeychain(const std::string& keychainPath, bool useSudo) {
  // The lookup runs without sudo even when deleting needs it, so a keychain without the CA causes
  // no password prompt.
  const auto found =
      runArgv({"security", "find-certificate", "-a", "-c", std::string(kNSSNickname), "-Z", keychainPath}, false);
  std::vector<std::string> hashes;
  // The listing holds "SHA-1 hash: HEX" for each certificate found; none found is an error.
  for (std::string_view rest = found.status ? std::string_view(found.output) : std::string_view(); !rest.empty();) {
    const std::size_t eol = rest.find('\n');
    const std::string_view line = base::TrimSpace(rest.substr(0, eol));
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    constexpr std::string_view kSHA1 = "SHA-1 hash: ";
    // The prefix passes over "SHA-256 hash: " lines; "SHA-1 hash: 1A2B3C" yields "1A2B3C".
    if (line.starts_with(kSHA1)) {
      hashes.emplace_back(line.substr(kSHA1.size()));
    }
  }
  if (hashes.empty()) {
    return {Removal::kNotInstalled, {}};
  }
  for (const std::string& hash : hashes) {
    const std::vector<std::string> remove{"security", "delete-certificate", "-Z", hash, "-t", keychainPath};
    // The first refusal ends the loop: certificates deleted before it stay deleted, and later ones
    // are not tried.
    if (auto result = runArgv(remove, useSudo); !result.status) {
      std::string text(base::TrimSpace(result.output));
      if (text.empty()) {
        text = result.status.error().message();
      }
      return {Removal::kFailed, fmt::format("{} (run by hand: {})", text, displayLine(remove, useSudo))};
    }
  }
  return {Removal::kRemoved, {}};
}

namespace {

// The two keychain steps of the installation.
InstallResult installIntoKeychains(std::string_view certPath) {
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
  // Command has to be set before this line, which quotes it; OK stays true from the login step.
  login.Message = "Local CA installed to login keychain (Safari OK). For Chrome, run:\n" + login.Command;
  return login;
}

}  // namespace

InstallResult addTrustedCertToKeychain(const std::string& certPath, const std::string& keychainPath, bool useSudo) {
  std::vector<std::string> args{"add-trusted-cert", "-d", "-r", "trustRoot", "-p", "ssl", "-k", keychainPath, certPath};
  // Formatted before args is changed and moved away below; the words are joined unquoted, for
  // display only.
  std::string command = fmt::format("security {}", fmt::join(args, " "));
  base::CommandResult run;
  if (useSudo) {
    command.insert(0, "sudo ");
    // args starts after the program name, so sudo needs "security" put in front, while the direct
    // call names the program separately.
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
  // Normalizing makes equal homes give equal text: "/Users/cashier/" and "/Users/cashier" lead to
  // the same path.
  return (std::filesystem::path(home) / "Library" / "Keychains" / "login.keychain-db").lexically_normal().string();
}

std::string manualInstallCommand(const std::string& certPath) {
  // A shell will read this line when the user runs it, so the paths are quoted, unlike the
  // argument lists executed directly.
  return fmt::format("sudo security add-trusted-cert -d -r trustRoot -p ssl -k {} {}", base::Quote(kSystemKeychain),
                     base::Quote(certPath));
}

}  // namespace certinstall
