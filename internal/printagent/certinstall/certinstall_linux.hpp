#pragma once

#include "printagent/certinstall/certinstall.hpp"
#include "printagent/certinstall/nss.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace certinstall {

/// The file name of the CA among the system's trust anchors.
inline constexpr std::string_view kAnchorFileName = "brelin-print-agent-ca.crt";

/// The distribution's tool for system trust anchors.
enum class AnchorTool {
  kUpdateCACertificates,  ///< Debian, Ubuntu: a .crt in /usr/local/share/ca-certificates
  kUpdateCATrust,         ///< Fedora, RHEL: a file in /etc/pki/ca-trust/source/anchors
  kTrustAnchor,           ///< p11-kit: `trust anchor --store FILE`
};

/// Where and how this machine installs a system trust anchor.
struct SystemTrustStore {
  AnchorTool tool = AnchorTool::kTrustAnchor;
  std::string program;    ///< the tool as it is run (update-ca-certificates, update-ca-trust, trust)
  std::string anchorDir;  ///< the anchor directory; unused by `trust anchor`
};

/// What the Linux installation installs into.
struct LinuxTrustTargets {
  std::string nssDir;                     ///< the user's NSS database; empty without a home directory
  std::optional<SystemTrustStore> system;  ///< none when no tool was found
  bool useSudo = true;                    ///< system commands run through sudo (not when root)
  bool certutil = true;                   ///< certutil is there to write NSS databases
  std::vector<std::string> firefoxProfiles;  ///< the user's Firefox profile folders
};

/// The targets of this machine and user: $HOME/.pki/nssdb, the first system tool found
/// (update-ca-certificates, update-ca-trust, trust; sbin directories are searched too), sudo
/// unless the effective user is root, whether certutil is on the search path, and the Firefox
/// profiles under $HOME.
LinuxTrustTargets linuxTrustTargets();

/// The Linux installation into this machine's targets.
InstallResult installTrustedCertLinux(std::string_view certPath);

/// The Linux installation, shaped like the macOS one: the user's NSS database with certutil
/// (Chrome and Chromium read it; no password needed) and each Firefox profile, then the system
/// trust store through sudo (curl and most other programs). A failed NSS database step ends the
/// installation; a failed Firefox profile is reported and the rest goes on; a failed system
/// step still counts as a success when the NSS database has the CA, and hands the user the
/// command to run by hand. Without certutil the NSS steps are skipped with the package to
/// install, and the system store is still done. Each Firefox profile and a skip get a line of
/// their own after the message.
InstallResult installTrustedCertLinux(std::string_view certPath, const LinuxTrustTargets& targets);

/// Takes the CA out of this machine's targets.
UninstallResult uninstallTrustedCertLinux(const LinuxTrustTargets& targets);

/// Takes the CA out of the system store: the anchor file removed and the tool run again, or
/// the anchor labelled with the CA's name removed with `trust anchor --remove`; through sudo
/// when asked.
StoreRemoval removeSystemTrustAnchor(const SystemTrustStore& store, bool useSudo);

/// The system step: the CA copied into the anchor directory and the tool run, or stored with
/// `trust anchor`; through sudo when asked.
InstallResult addSystemTrustAnchor(const std::string& certPath, const SystemTrustStore& store, bool useSudo);

/// The command lines of the system step, program first, without sudo.
std::vector<std::vector<std::string>> systemAnchorCommands(const std::string& certPath, const SystemTrustStore& store);

/// The system step for the user to run by hand, paths double-quoted.
std::string manualSystemInstallCommand(const std::string& certPath, const SystemTrustStore& store, bool useSudo);

}  // namespace certinstall
