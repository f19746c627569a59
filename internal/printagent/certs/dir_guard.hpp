#pragma once

// What the agent asks of its certificate directory before it reads or writes anything there:
// that no one but the agent's user can change what it holds, as ssh's StrictModes asks of ~/.ssh.

#include "base/error.hpp"

#include <functional>
#include <span>
#include <string>

namespace printagent::certs {

/// Checks the certificate directory (an existing one; a link to a directory counts as what it
/// points at): it must belong to the effective user and be writable by no group and no one
/// else, and none of the files in it (their paths) may be a symbolic link. Each failure names the
/// path and the command that fixes it:
///   "certificate directory D is writable by others (mode 0775); run: chmod go-w D"
///   "certificate directory D is owned by another user (uid 0); run: sudo chown USER D"
///   "D/ca-key.pem is a symbolic link; the agent never uses its files through one; run: rm D/ca-key.pem"
/// A key file (a name ending in "key.pem") that others may read or change is made 0600, which
/// the notice is told ("ca-key.pem could be read by others (mode 0644): made it 0600").
base::Status guardCertDirectory(const std::string& dir, std::span<const std::string> files,
                                const std::function<void(const std::string&)>& notice);

}  // namespace printagent::certs
