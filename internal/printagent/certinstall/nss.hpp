#pragma once

// NSS certificate databases, which Chrome on Linux (the user's ~/.pki/nssdb) and Firefox (one in
// each profile) keep instead of the system's trust store, written with NSS's certutil.

#include "printagent/certinstall/certinstall.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace certinstall {

/// The nickname of the CA in NSS databases.
inline constexpr std::string_view kNSSNickname = "Brelin Print Agent Local CA";

/// The folders that hold the user's Firefox profiles under the home directory: on Linux
/// ~/.mozilla/firefox, $XDG_CONFIG_HOME/mozilla/firefox (~/.config/mozilla/firefox, where newer
/// Firefox versions start), and those of the snap and flatpak packages; on macOS
/// ~/Library/Application Support/Firefox/Profiles.
std::vector<std::string> firefoxProfileRoots(const std::string& home, bool darwin);

/// The Firefox profiles in those folders, in name order: the folders that hold a profile's
/// files (times.json, prefs.js or cert9.db).
std::vector<std::string> firefoxProfiles(const std::vector<std::string>& roots);

/// Whether certutil is on the search path.
bool haveCertutil();

/// Adds the CA to the NSS database in the folder, trusted for TLS servers ("C,,"): creates the
/// database when the folder has none, and first removes earlier entries under the CA's
/// nickname, so a CA made anew does not sit beside the old one.
InstallResult addCertToNSSDatabase(const std::string& certPath, const std::string& nssDir);

/// How taking the CA out of one store went.
enum class Removal {
  kRemoved,       ///< it was there and is gone
  kNotInstalled,  ///< it was not there
  kFailed,        ///< it was there and could not be taken out
  kSkipped,       ///< the store could not be looked at (a tool is missing)
};

/// The outcome for one store: what happened, and a text for a person (the failure, or what to
/// do by hand).
struct StoreRemoval {
  Removal removal = Removal::kNotInstalled;
  std::string detail;
};

/// Removes every entry under the CA's nickname from the NSS database in the folder; a folder
/// without a database holds none.
StoreRemoval removeCertFromNSSDatabase(const std::string& nssDir);

/// The text of a store's line in a report: "installed", "removed", "not installed",
/// "failed: DETAIL", "skipped: DETAIL".
std::string removalText(const StoreRemoval& outcome);

}  // namespace certinstall
