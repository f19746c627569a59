#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace base {

/// Writes one line to the process log (standard error): local date and time, a blank, the
/// message and a newline unless the message ends with one. Each line goes out in one write,
/// so lines from concurrent tasks never interleave.
void Log(std::string_view message);

/// Formats with fmt and logs the result as one line.
template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  Log(fmt::format(format, std::forward<Args>(args)...));
}

/// Logs the message as one line and ends the process with exit status 1.
[[noreturn]] void Fatal(std::string_view message);

/// How many of the latest log lines the process keeps in memory for the diagnostics view.
inline constexpr std::size_t kRecentLogLines = 200;

/// The latest lines written through Log (at most kRecentLogLines), oldest first, each as written
/// without its newline. A kept line longer than 2000 bytes is cut there (on a character boundary)
/// and ends in "…".
std::vector<std::string> recentLogLines();

/// The line that Log writes for a message at the given moment (seconds since the epoch),
/// in the local time zone.
std::string FormatLogLine(std::string_view message, long long unixSeconds);

}  // namespace base
