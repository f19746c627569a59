#include "printagent/certinstall/nss.hpp"

#include "base/files.hpp"
#include "base/strings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace certinstall {
namespace {

namespace fs = std::filesystem;

// certutil -D removes one entry per run; a few runs clear what earlier installs left.
constexpr int kMaxNicknameDeletes = 8;

std::string database(const std::string& nssDir) { return "sql:" + nssDir; }

bool holdsDatabase(const std::string& nssDir) {
  std::error_code ec;
  return fs::exists(fs::path(nssDir) / "cert9.db", ec);
}

bool listsNickname(const std::string& nssDir) {
  return runArgv({"certutil", "-L", "-d", database(nssDir), "-n", std::string(kNSSNickname)}, false).status.has_value();
}

}  // namespace

std::vector<std::string> firefoxProfileRoots(const std::string& home, bool darwin) {
  const fs::path h(home);
  if (darwin) {
    return {(h / "Library" / "Application Support" / "Firefox" / "Profiles").string()};
  }
  fs::path config = h / ".config";
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
    config = xdg;
  }
  return {(h / ".mozilla" / "firefox").string(), (config / "mozilla" / "firefox").string(),
          (h / "snap" / "firefox" / "common" / ".mozilla" / "firefox").string(),
          (h / ".var" / "app" / "org.mozilla.firefox" / ".mozilla" / "firefox").string()};
}

std::vector<std::string> firefoxProfiles(const std::vector<std::string>& roots) {
  std::vector<std::string> profiles;
  for (const std::string& root : roots) {
    std::error_code ec;
    std::vector<std::string> found;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code ignored;
      if (!it->is_directory(ignored)) {
        continue;
      }
      for (const char* marker : {"times.json", "prefs.js", "cert9.db"}) {
        if (fs::exists(it->path() / marker, ignored)) {
          found.push_back(it->path().lexically_normal().string());
          break;
        }
      }
    }
    std::sort(found.begin(), found.end());
    profiles.insert(profiles.end(), found.begin(), found.end());
  }
  return profiles;
}

bool haveCertutil() { return !findTool("certutil").empty(); }

InstallResult addCertToNSSDatabase(const std::string& certPath, const std::string& nssDir) {
  if (nssDir.empty()) {
    return formatResult("cannot find the NSS database", {}, base::Error("$HOME is not defined"));
  }
  if (!holdsDatabase(nssDir)) {
    // The NSS database holds the user's keys: new directories are the owner's alone. A failure
    // here shows in certutil's own answer.
    (void)base::MakeDirectories(nssDir, 0700);
    const std::vector<std::string> create{"certutil", "-N", "-d", database(nssDir), "--empty-password"};
    if (auto result = runArgv(create, false); !result.status) {
      return stepFailure(result, "certutil -N failed (install the NSS tools: libnss3-tools or nss-tools)",
                         displayLine(create, false));
    }
  }
  // A CA made again has the same subject and would sit beside the old one under the nickname.
  const std::vector<std::string> remove{"certutil", "-D", "-d", database(nssDir), "-n", std::string(kNSSNickname)};
  for (int i = 0; i < kMaxNicknameDeletes; ++i) {
    if (!runArgv(remove, false).status) {
      break;
    }
  }
  const std::vector<std::string> add{"certutil", "-A", "-d", database(nssDir), "-n", std::string(kNSSNickname),
                                     "-t", "C,,", "-i", certPath};
  const std::string command = displayLine(add, false);
  if (auto result = runArgv(add, false); !result.status) {
    return stepFailure(result, "certutil -A failed (install the NSS tools: libnss3-tools or nss-tools)", command);
  }
  return InstallResult{true, fmt::format("Local CA installed to the NSS database {}.", nssDir), command, std::nullopt};
}

StoreRemoval removeCertFromNSSDatabase(const std::string& nssDir) {
  if (nssDir.empty() || !holdsDatabase(nssDir) || !listsNickname(nssDir)) {
    return {Removal::kNotInstalled, {}};
  }
  const std::vector<std::string> remove{"certutil", "-D", "-d", database(nssDir), "-n", std::string(kNSSNickname)};
  base::CommandResult last;
  for (int i = 0; i < kMaxNicknameDeletes && listsNickname(nssDir); ++i) {
    last = runArgv(remove, false);
  }
  if (listsNickname(nssDir)) {
    const std::string text(last.output.empty() ? "certutil -D failed" : last.output);
    return {Removal::kFailed, fmt::format("{} (run by hand: {})", base::TrimSpace(text), displayLine(remove, false))};
  }
  return {Removal::kRemoved, {}};
}

std::string removalText(const StoreRemoval& outcome) {
  switch (outcome.removal) {
    case Removal::kRemoved:
      return "removed";
    case Removal::kNotInstalled:
      return "not installed";
    case Removal::kFailed:
      return "failed: " + outcome.detail;
    case Removal::kSkipped:
      return "skipped: " + outcome.detail;
  }
  return {};
}

}  // namespace certinstall
