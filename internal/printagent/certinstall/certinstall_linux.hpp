#pragma once

#include "printagent/certinstall/certinstall.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace certinstall {

/// The nickname of the CA in the user's NSS database.
inline constexpr std::string_view kNSSNickname = "Brelin Print Agent Local CA";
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
};

/// The targets of this machine and user: $HOME/.pki/nssdb, the first system tool found
/// (update-ca-certificates, update-ca-trust, trust; sbin directories are searched too), sudo
/// unless the effective user is root.
LinuxTrustTargets linuxTrustTargets();

/// The Linux installation into this machine's targets.
InstallResult installTrustedCertLinux(std::string_view certPath);

/// The Linux installation, shaped like the macOS one: the user's NSS database with certutil
/// (Chrome and Chromium read it; no password needed), then the system trust store through sudo
/// (curl and most other programs). A failed system step still counts as a success and hands the
/// user the command to run by hand.
InstallResult installTrustedCertLinux(std::string_view certPath, const LinuxTrustTargets& targets);

/// The user step: creates the NSS database when it is missing, removes earlier entries under
/// the CA's nickname and adds the CA trusted for TLS servers ("C,,").
InstallResult addCertToNSSDatabase(const std::string& certPath, const std::string& nssDir);

/// The system step: the CA copied into the anchor directory and the tool run, or stored with
/// `trust anchor`; through sudo when asked.
InstallResult addSystemTrustAnchor(const std::string& certPath, const SystemTrustStore& store, bool useSudo);

/// The command lines of the system step, program first, without sudo.
std::vector<std::vector<std::string>> systemAnchorCommands(const std::string& certPath, const SystemTrustStore& store);

/// The system step for the user to run by hand, paths double-quoted.
std::string manualSystemInstallCommand(const std::string& certPath, const SystemTrustStore& store, bool useSudo);

}  // namespace certinstall
