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

namespace certinstall {
namespace {

namespace fs = std::filesystem;

// certutil -D removes one entry per run; a few runs clear what earlier installs left.
constexpr int kMaxNicknameDeletes = 8;

// A word of a displayed command line: bare when the shell would read it unchanged, else
// double-quoted.
std::string shellWord(std::string_view word) {
  constexpr std::string_view kSafe =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_@%+=:,./-";
  if (!word.empty() && word.find_first_not_of(kSafe) == std::string_view::npos) {
    return std::string(word);
  }
  return base::Quote(word);
}

std::string displayLine(const std::vector<std::string>& argv, bool useSudo) {
  std::vector<std::string> words;
  if (useSudo) {
    words.emplace_back("sudo");
  }
  for (const std::string& arg : argv) {
    words.push_back(shellWord(arg));
  }
  return fmt::format("{}", fmt::join(words, " "));
}

base::CommandResult run(const std::vector<std::string>& argv, bool useSudo) {
  if (useSudo) {
    return base::RunCommandSync("sudo", argv);
  }
  return base::RunCommandSync(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
}

// The step failed: the program's output, or the fixed text when it said nothing.
InstallResult stepFailure(const base::CommandResult& result, std::string fallback, std::string command) {
  std::string text(base::TrimSpace(result.output));
  return formatResult(text.empty() ? std::move(fallback) : std::move(text), std::move(command), result.status.error());
}

// The tool named, from the search path or else from the sbin directories, which a user's
// search path often lacks.
std::string findTool(std::string_view name) {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH"); path != nullptr) {
    std::string_view rest(path);
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      dirs.emplace_back(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  dirs.insert(dirs.end(), {"/usr/local/sbin", "/usr/sbin", "/sbin"});
  for (const std::string& dir : dirs) {
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    std::error_code ec;
    if (::access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate, ec)) {
      return candidate.string();
    }
  }
  return {};
}

bool isDirectory(const char* path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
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
  }
  targets.system = detectSystemTrustStore();
  targets.useSudo = ::geteuid() != 0;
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
  InstallResult user = addCertToNSSDatabase(path, targets.nssDir);
  if (!user.OK) {
    return user;
  }
  if (!targets.system) {
    user.Message = fmt::format(
        "Local CA installed to the NSS database {} (Chrome OK). No system trust tool (update-ca-certificates, "
        "update-ca-trust or trust) was found: add {} to the system's trusted CAs by hand.",
        targets.nssDir, base::Quote(path));
    return user;
  }
  InstallResult system = addSystemTrustAnchor(path, *targets.system, targets.useSudo);
  if (system.OK) {
    system.Message =
        "Local CA installed to the NSS database and the system trust store. Quit Chrome completely, reopen, then "
        "open https://127.0.0.1:9110/health";
    return system;
  }
  // The system step's own failure is dropped: the NSS database already serves Chrome.
  user.Command = manualSystemInstallCommand(path, *targets.system, targets.useSudo);
  user.Message = "Local CA installed to the NSS database (Chrome OK). For curl and other programs, run:\n" + user.Command;
  return user;
}

InstallResult addCertToNSSDatabase(const std::string& certPath, const std::string& nssDir) {
  if (nssDir.empty()) {
    return formatResult("cannot find the NSS database", {}, base::Error("$HOME is not defined"));
  }
  const std::string database = "sql:" + nssDir;
  std::error_code ec;
  if (!fs::exists(fs::path(nssDir) / "cert9.db", ec)) {
    // The NSS database holds the user's keys: new directories are the owner's alone. A failure
    // here shows in certutil's own answer.
    (void)base::MakeDirectories(nssDir, 0700);
    const std::vector<std::string> create{"certutil", "-N", "-d", database, "--empty-password"};
    if (auto result = run(create, false); !result.status) {
      return stepFailure(result, "certutil -N failed (install the NSS tools: libnss3-tools or nss-tools)",
                         displayLine(create, false));
    }
  }
  // A CA made again has the same subject and would sit beside the old one under the nickname.
  const std::vector<std::string> remove{"certutil", "-D", "-d", database, "-n", std::string(kNSSNickname)};
  for (int i = 0; i < kMaxNicknameDeletes; ++i) {
    if (!run(remove, false).status) {
      break;
    }
  }
  const std::vector<std::string> add{"certutil", "-A", "-d", database, "-n", std::string(kNSSNickname),
                                     "-t", "C,,", "-i", certPath};
  const std::string command = displayLine(add, false);
  if (auto result = run(add, false); !result.status) {
    return stepFailure(result, "certutil -A failed (install the NSS tools: libnss3-tools or nss-tools)", command);
  }
  return InstallResult{true, fmt::format("Local CA installed to the NSS database {}.", nssDir), command, std::nullopt};
}

std::vector<std::vector<std::string>> systemAnchorCommands(const std::string& certPath, const SystemTrustStore& store) {
  if (store.tool == AnchorTool::kTrustAnchor) {
    return {{store.program, "anchor", "--store", certPath}};
  }
  // install(1) rather than cp: ca.pem is private (0600), the anchor must be readable by all.
  const std::string anchor = (fs::path(store.anchorDir) / kAnchorFileName).string();
  return {{"install", "-m", "0644", certPath, anchor}, {store.program}};
}

InstallResult addSystemTrustAnchor(const std::string& certPath, const SystemTrustStore& store, bool useSudo) {
  const auto commands = systemAnchorCommands(certPath, store);
  std::vector<std::string> lines;
  lines.reserve(commands.size());
  for (const auto& argv : commands) {
    lines.push_back(displayLine(argv, useSudo));
  }
  std::string command = fmt::format("{}", fmt::join(lines, " && "));
  for (const auto& argv : commands) {
    if (auto result = run(argv, useSudo); !result.status) {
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
