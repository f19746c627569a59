#include "printagent/certinstall/certinstall_linux.hpp"

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <utility>

namespace certinstall {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoCertutil =
    "NSS database (Chrome) and Firefox profiles: skipped: certutil not found; install libnss3-tools (Debian, "
    "Ubuntu) or nss-tools (Fedora), then run -install-cert again";

// The store lines after a result's message.
void appendLines(InstallResult& result, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    result.Message += "\n" + line;
  }
}

bool isDirectory(const char* path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// Command lines as shown to the user, joined by " && ".
std::string displayLines(const std::vector<std::vector<std::string>>& commands, bool useSudo) {
  std::vector<std::string> lines;
  lines.reserve(commands.size());
  for (const auto& argv : commands) {
    lines.push_back(displayLine(argv, useSudo));
  }
  return fmt::format("{}", fmt::join(lines, " && "));
}

std::optional<SystemTrustStore> detectSystemTrustStore() {
  if (auto program = findTool("update-ca-certificates");
      !program.empty() && isDirectory("/usr/local/share/ca-certificates")) {
    return SystemTrustStore{AnchorTool::kUpdateCACertificates, program, "/usr/local/share/ca-certificates"};
  }
  if (auto program = findTool("update-ca-trust"); !program.empty() && isDirectory("/etc/pki/ca-trust/source/anchors")) {
    return SystemTrustStore{AnchorTool::kUpdateCATrust, program, "/etc/pki/ca-trust/source/anchors"};
  }
  if (auto program = findTool("trust"); !program.empty()) {
    return SystemTrustStore{AnchorTool::kTrustAnchor, program, {}};
  }
  return std::nullopt;
}

}  // namespace

LinuxTrustTargets linuxTrustTargets() {
  LinuxTrustTargets targets;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    targets.nssDir = (fs::path(home) / ".pki" / "nssdb").lexically_normal().string();
    targets.firefoxProfiles = firefoxProfiles(firefoxProfileRoots(home, false));
  }
  targets.system = detectSystemTrustStore();
  targets.useSudo = ::geteuid() != 0;
  targets.certutil = haveCertutil();
  return targets;
}

InstallResult installTrustedCertLinux(std::string_view certPath) {
  return installTrustedCertLinux(certPath, linuxTrustTargets());
}

InstallResult installTrustedCertLinux(std::string_view certPath, const LinuxTrustTargets& targets) {
  const std::string path(base::TrimSpace(certPath));
  if (path.empty()) {
    return InstallResult{false, {}, {}, base::Error("cert file required")};
  }
  std::vector<std::string> lines;
  std::optional<InstallResult> user;
  bool firefox = false;
  if (targets.certutil) {
    user = addCertToNSSDatabase(path, targets.nssDir);
    if (!user->OK) {
      return *user;
    }
    for (const std::string& profile : targets.firefoxProfiles) {
      const InstallResult added = addCertToNSSDatabase(path, profile);
      firefox = firefox || added.OK;
      lines.push_back(fmt::format("Firefox profile {}: {}", profile, added.OK ? "installed" : "failed: " + added.Message));
    }
  } else {
    lines.emplace_back(kNoCertutil);
  }
  const auto finish = [&](InstallResult result) {
    if (firefox) {
      if (const auto at = result.Message.find("Quit Chrome completely"); at != std::string::npos) {
        result.Message.replace(at, 22, "Quit Chrome and Firefox completely");
      }
    }
    appendLines(result, lines);
    return result;
  };
  if (!targets.system) {
    if (!user) {
      return finish(formatResult("no trust store to install into", {},
                                 base::Error("neither certutil nor a system trust tool (update-ca-certificates, "
                                             "update-ca-trust or trust) was found")));
    }
    user->Message = fmt::format(
        "Local CA installed to the NSS database {} (Chrome OK). No system trust tool (update-ca-certificates, "
        "update-ca-trust or trust) was found: add {} to the system's trusted CAs by hand.",
        targets.nssDir, base::Quote(path));
    return finish(std::move(*user));
  }
  InstallResult system = addSystemTrustAnchor(path, *targets.system, targets.useSudo);
  if (system.OK) {
    system.Message = user ? "Local CA installed to the NSS database and the system trust store. Quit Chrome "
                            "completely, reopen, then open https://127.0.0.1:9110/health"
                          : "Local CA installed to the system trust store (curl and other programs).";
    return finish(std::move(system));
  }
  if (!user) {
    return finish(std::move(system));
  }
  // The system step's own failure is dropped: the NSS database already serves Chrome.
  user->Command = manualSystemInstallCommand(path, *targets.system, targets.useSudo);
  user->Message = "Local CA installed to the NSS database (Chrome OK). For curl and other programs, run:\n" + user->Command;
  return finish(std::move(*user));
}

UninstallResult uninstallTrustedCertLinux(const LinuxTrustTargets& targets) {
  std::vector<std::pair<std::string, StoreRemoval>> stores;
  const std::string nssName = fmt::format("NSS database {}", targets.nssDir);
  if (!targets.certutil) {
    const StoreRemoval skipped{Removal::kSkipped, "certutil not found; install libnss3-tools (Debian, Ubuntu) or "
                                                  "nss-tools (Fedora) to look into it"};
    stores.emplace_back(nssName, skipped);
    for (const std::string& profile : targets.firefoxProfiles) {
      stores.emplace_back("Firefox profile " + profile, skipped);
    }
  } else {
    stores.emplace_back(nssName, removeCertFromNSSDatabase(targets.nssDir));
    for (const std::string& profile : targets.firefoxProfiles) {
      stores.emplace_back("Firefox profile " + profile, removeCertFromNSSDatabase(profile));
    }
  }
  if (targets.system) {
    stores.emplace_back(fmt::format("system trust store ({})", fs::path(targets.system->program).filename().string()),
                        removeSystemTrustAnchor(*targets.system, targets.useSudo));
  } else {
    stores.emplace_back("system trust store",
                        StoreRemoval{Removal::kSkipped, "no system trust tool (update-ca-certificates, "
                                                        "update-ca-trust or trust) was found"});
  }
  return summarizeRemovals(stores);
}

std::vector<std::vector<std::string>> systemAnchorCommands(const std::string& certPath, const SystemTrustStore& store) {
  if (store.tool == AnchorTool::kTrustAnchor) {
    return {{store.program, "anchor", "--store", certPath}};
  }
  // install(1) rather than cp: ca.pem is private (0600), the anchor must be readable by all.
  const std::string anchor = (fs::path(store.anchorDir) / kAnchorFileName).string();
  return {{"install", "-m", "0644", certPath, anchor}, {store.program}};
}

StoreRemoval removeSystemTrustAnchor(const SystemTrustStore& store, bool useSudo) {
  std::vector<std::vector<std::string>> commands;
  if (store.tool == AnchorTool::kTrustAnchor) {
    // `trust list` shows each anchor as its PKCS #11 URI, then indented fields, the label
    // among them; blocks are separated by blank lines.
    const auto listed = runArgv({store.program, "list", "--filter=ca-anchors"}, false);
    if (!listed.status) {
      return {Removal::kFailed, std::string(base::TrimSpace(listed.output))};
    }
    std::string uri;
    for (std::string_view rest = listed.output; !rest.empty();) {
      const std::size_t eol = rest.find('\n');
      const std::string_view line = rest.substr(0, eol);
      rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
      if (line.starts_with("pkcs11:")) {
        uri = line;
      } else if (base::TrimSpace(line) == fmt::format("label: {}", kNSSNickname) && !uri.empty()) {
        commands.push_back({store.program, "anchor", "--remove", uri});
      }
    }
  } else {
    const std::string anchor = (fs::path(store.anchorDir) / kAnchorFileName).string();
    std::error_code ec;
    if (fs::exists(anchor, ec)) {
      // --fresh also drops the link that the removed anchor leaves among the system's CAs.
      std::vector<std::string> refresh{store.program};
      if (store.tool == AnchorTool::kUpdateCACertificates) {
        refresh.emplace_back("--fresh");
      }
      commands = {{"rm", "-f", anchor}, refresh};
    }
  }
  if (commands.empty()) {
    return {Removal::kNotInstalled, {}};
  }
  for (const auto& argv : commands) {
    if (auto result = runArgv(argv, useSudo); !result.status) {
      std::string text(base::TrimSpace(result.output));
      if (text.empty()) {
        text = result.status.error().message();
      }
      return {Removal::kFailed, fmt::format("{} (run by hand: {})", text, displayLines(commands, useSudo))};
    }
  }
  return {Removal::kRemoved, {}};
}

InstallResult addSystemTrustAnchor(const std::string& certPath, const SystemTrustStore& store, bool useSudo) {
  const auto commands = systemAnchorCommands(certPath, store);
  std::string command = displayLines(commands, useSudo);
  for (const auto& argv : commands) {
    if (auto result = runArgv(argv, useSudo); !result.status) {
      const std::string name = fs::path(argv.front()).filename().string();
      return stepFailure(result,
                         useSudo ? fmt::format("sudo {} failed (enter your password when prompted)", name)
                                 : fmt::format("{} failed", name),
                         std::move(command));
    }
  }
  return InstallResult{true, "Local CA installed to the system trust store.", std::move(command), std::nullopt};
}

std::string manualSystemInstallCommand(const std::string& certPath, const SystemTrustStore& store, bool useSudo) {
  const std::string sudo = useSudo ? "sudo " : "";
  const std::string tool = fs::path(store.program).filename().string();
  if (store.tool == AnchorTool::kTrustAnchor) {
    return fmt::format("{}{} anchor --store {}", sudo, tool, base::Quote(certPath));
  }
  const std::string anchor = (fs::path(store.anchorDir) / kAnchorFileName).string();
  return fmt::format("{0}install -m 0644 {1} {2} && {0}{3}", sudo, base::Quote(certPath), base::Quote(anchor), tool);
}

}  // namespace certinstall
