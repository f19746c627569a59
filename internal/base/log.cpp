#include "base/log.hpp"

#include "base/utf8.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>

namespace base {
namespace {

// Serialises writers: one write(2) is whole on a pipe only up to PIPE_BUF bytes, so longer
// lines from two threads could otherwise interleave.
std::mutex& logMutex() {
  static std::mutex mutex;
  return mutex;
}

// The latest lines, for recentLogLines; guarded by logMutex.
std::deque<std::string>& recentLines() {
  static std::deque<std::string> lines;
  return lines;
}

constexpr std::size_t kMaxKeptLine = 2000;

// The line as kept: without its newline, cut at kMaxKeptLine bytes on a character boundary.
std::string keptLine(std::string_view line) {
  if (!line.empty() && line.back() == '\n') {
    line.remove_suffix(1);
  }
  if (line.size() <= kMaxKeptLine) {
    return std::string(line);
  }
  std::size_t end = 0;
  while (end < line.size()) {
    const std::size_t width = DecodeRune(line.substr(end)).width;
    if (end + width > kMaxKeptLine) {
      break;
    }
    end += width;
  }
  std::string kept = ToValidUTF8(line.substr(0, end));
  kept.append("\xE2\x80\xA6");  // …
  return kept;
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;  // Nowhere left to report a failing standard error.
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string FormatLogLine(std::string_view message, long long unixSeconds) {
  // Lines come in bursts within one second: each thread keeps the stamp of the latest second
  // it wrote, and makes it again only when the second changes.
  struct Stamp {
    std::optional<long long> second;  ///< none before the thread's first line
    std::string text;
  };
  thread_local Stamp stamp;
  if (stamp.second != unixSeconds) {
    const auto t = static_cast<std::time_t>(unixSeconds);
    std::tm local{};
    ::localtime_r(&t, &local);
    stamp.text = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", local.tm_year + 1900, local.tm_mon + 1,
                             local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    stamp.second = unixSeconds;
  }
  std::string line;
  line.reserve(stamp.text.size() + message.size() + 1);
  line.append(stamp.text);
  line.append(message);
  if (message.empty() || message.back() != '\n') {
    line.push_back('\n');
  }
  return line;
}

void Log(std::string_view message) {
  std::string line = FormatLogLine(message, static_cast<long long>(std::time(nullptr)));
  std::string kept = keptLine(line);
  std::lock_guard lock(logMutex());
  writeAll(STDERR_FILENO, line);
  auto& recent = recentLines();
  if (recent.size() == kRecentLogLines) {
    recent.pop_front();
  }
  recent.push_back(std::move(kept));
}

std::vector<std::string> recentLogLines() {
  std::lock_guard lock(logMutex());
  const auto& recent = recentLines();
  return {recent.begin(), recent.end()};
}

void Fatal(std::string_view message) {
  Log(message);
  std::_Exit(1);
}

}  // namespace base
