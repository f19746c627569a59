#pragma once

#include "printagent/certinstall/certinstall.hpp"

#include <string>
#include <string_view>

namespace certinstall {

/// The macOS System keychain, which Chrome reads.
inline constexpr std::string_view kSystemKeychain = "/Library/Keychains/System.keychain";

/// The macOS installation: the login keychain without sudo (enough for Safari), then the System
/// keychain through sudo (for Chrome). A failed System step still counts as a success and
/// hands the user the command to run by hand.
InstallResult installTrustedCert(std::string_view certPath);

/// One keychain step: `security add-trusted-cert -d -r trustRoot -p ssl -k KEYCHAIN CERT`,
/// through sudo when asked.
InstallResult addTrustedCertToKeychain(const std::string& certPath, const std::string& keychainPath, bool useSudo);

/// $HOME/Library/Keychains/login.keychain-db, or "login.keychain" without a home directory.
std::string loginKeychainPath();

/// The System keychain command for the user to run by hand, both paths double-quoted.
std::string manualInstallCommand(const std::string& certPath);

}  // namespace certinstall
