#pragma once

#include "printagent/certinstall/certinstall.hpp"
#include "printagent/certinstall/nss.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace certinstall {

/// The macOS System keychain, which Chrome reads.
inline constexpr std::string_view kSystemKeychain = "/Library/Keychains/System.keychain";

/// The macOS installation: the login keychain without sudo (enough for Safari), then the System
/// keychain through sudo (for Chrome), then the user's Firefox profiles. A failed System step
/// still counts as a success and hands the user the command to run by hand.
InstallResult installTrustedCert(std::string_view certPath);

/// The macOS installation with the Firefox profiles given: after the keychains, each profile
/// gets the CA through certutil (Homebrew's nss), with a line of its own after the message;
/// without certutil they are skipped with one line that names the package.
InstallResult installTrustedCert(std::string_view certPath, const std::vector<std::string>& firefoxProfiles);

/// Takes the CA out of the login keychain, the System keychain (through sudo) and the user's
/// Firefox profiles.
UninstallResult uninstallTrustedCertDarwin();

/// uninstallTrustedCertDarwin with the Firefox profiles given.
UninstallResult uninstallTrustedCertDarwin(const std::vector<std::string>& firefoxProfiles);

/// Deletes every certificate named as the CA from the keychain, with its user trust settings:
/// `security find-certificate -a -c NAME -Z KEYCHAIN` finds their SHA-1 hashes, and
/// `security delete-certificate -Z HASH -t KEYCHAIN` deletes each, through sudo when asked.
StoreRemoval removeFromKeychain(const std::string& keychainPath, bool useSudo);

/// One keychain step: `security add-trusted-cert -d -r trustRoot -p ssl -k KEYCHAIN CERT`,
/// through sudo when asked.
InstallResult addTrustedCertToKeychain(const std::string& certPath, const std::string& keychainPath, bool useSudo);

/// $HOME/Library/Keychains/login.keychain-db, or "login.keychain" without a home directory.
std::string loginKeychainPath();

/// The System keychain command for the user to run by hand, both paths double-quoted.
std::string manualInstallCommand(const std::string& certPath);

}  // namespace certinstall
