#pragma once

#include "base/error.hpp"

#include <sys/types.h>

#include <string>
#include <string_view>

namespace base {

/// The whole contents of a file. Fails with "open PATH: reason" or "read PATH: reason" (a
/// directory fails the read), the errno value as the cause.
Result<std::string> ReadFile(const std::string& path);

/// Replaces the file's contents atomically: a temporary file in the same directory gets the
/// bytes and the mode (0600 for a new file, the old bits for an existing one), is flushed to
/// disk and renamed over the path, and the directory is flushed too. A crash or a full disk
/// leaves the old file or the new one, never a truncated one. A symlink stays and its target
/// is replaced. Fails with "open|chmod|write|sync|close|rename PATH: reason" and leaves no
/// temporary file behind.
Status ReplaceFile(const std::string& path, std::string_view contents);

/// Creates the directory and every missing parent with the mode (the process's file-creation
/// mask applies); an existing directory is left as it is. Fails with "mkdir PATH: reason",
/// naming the path that could not be made.
Status MakeDirectories(const std::string& path, mode_t mode);

}  // namespace base
