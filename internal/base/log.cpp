#include "base/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace base {
namespace {

// Serialises writers: one write(2) is whole on a pipe only up to PIPE_BUF bytes, so longer
// lines from two threads could otherwise interleave.
std::mutex& logMutex() {
  static std::mutex mutex;
  return mutex;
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
  const auto t = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  ::localtime_r(&t, &local);
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", local.tm_year + 1900,
                                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                                 local.tm_sec);
  line.append(message);
  if (message.empty() || message.back() != '\n') {
    line.push_back('\n');
  }
  return line;
}

void Log(std::string_view message) {
  std::string line = FormatLogLine(message, static_cast<long long>(std::time(nullptr)));
  std::lock_guard lock(logMutex());
  writeAll(STDERR_FILENO, line);
}

void Fatal(std::string_view message) {
  Log(message);
  std::_Exit(1);
}

}  // namespace base
