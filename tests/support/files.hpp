#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace testsupport {

/// The whole content of a file; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

/// Replaces a file's content with the bytes given.
void writeFile(const std::filesystem::path& path, std::string_view contents);

/// Writes an executable /bin/sh script with the given body.
void writeScript(const std::filesystem::path& path, std::string_view body);

/// The permission bits of a file (0 when it cannot be read).
unsigned modeOf(const std::filesystem::path& path);

/// The names in a directory, hidden ones included.
std::set<std::string> filesIn(const std::filesystem::path& dir);

}  // namespace testsupport
