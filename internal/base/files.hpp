#pragma once

#include "base/error.hpp"

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace base {

/// The whole contents of a file. Fails with "open PATH: reason" or "read PATH: reason" (a
/// directory fails the read), the errno value as the cause.
Result<std::string> ReadFile(const std::string& path);

/// The whole contents of a file that is what it says: opened without following a symlink at
/// the path, a regular file owned by the effective user, at most maxBytes long. Fails with
/// "open PATH: reason" / "read PATH: reason" as ReadFile does, or with "PATH is a symbolic
/// link" (cause ELOOP), "PATH is a directory" (EISDIR), "PATH is not a regular file" (EINVAL),
/// "PATH is owned by another user (uid N)" (EPERM) or "PATH is larger than N bytes" (EFBIG).
/// A FIFO or device is never read, and opening one never waits.
Result<std::string> readOwnFile(const std::string& path, std::size_t maxBytes);

/// Replaces the file's contents atomically: a temporary file made anew in the same directory
/// (never an existing one, never through a symlink) gets the bytes and the mode, is flushed to
/// disk and renamed over the path, and the directory is flushed too. A crash or a full disk
/// leaves the old file or the new one, never a truncated one. The mode is the given one, else
/// the old file's bits, else 0600. A symlink at the path is refused ("open PATH: it is a
/// symbolic link", cause ELOOP) and neither it nor its target is touched. Fails with
/// "open|chmod|write|sync|close|rename PATH: reason" and leaves no temporary file behind.
Status ReplaceFile(const std::string& path, std::string_view contents, std::optional<mode_t> mode = std::nullopt);

/// Creates the directory and every missing parent with the mode (the process's file-creation
/// mask applies); an existing directory is left as it is. Fails with "mkdir PATH: reason",
/// naming the path that could not be made.
Status MakeDirectories(const std::string& path, mode_t mode);

}  // namespace base
