/*
 * Decides whether a certificate directory may be used, before its files are read or written. The
 * directory must belong to the effective user and be closed to writing by others, and none of the
 * listed files may be a symbolic link; a refusal names the command that puts it right. Key files
 * with too wide a mode are repaired rather than refused, and the notice tells of it.
 */
#include "printagent/certs/dir_guard.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <vector>

namespace printagent::certs {
namespace {

constexpr mode_t kKeyMode = 0600;

base::Error guardError(std::string message, int err) {
  return base::Error(std::move(message), boost::system::error_code(err, boost::system::system_category()));
}

// The effective user's name for a chown command; the number when it has none.
std::string userName() {
  const uid_t uid = ::geteuid();
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

// Matches both "key.pem" and "ca-key.pem" by their common ending.
bool isKeyFile(std::string_view name) { return name.ends_with("key.pem"); }

// Makes a key file that others may read or change owner-only. The file is opened without
// following a link and only a regular file of the user's is changed; anything else is left to
// the reading, which refuses it.
void narrowKeyMode(const std::string& path, std::string_view name, const std::function<void(const std::string&)>& notice) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that bears the key's name.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return;
  }
  struct stat st {};
  // The checks and the change use the same descriptor, so they concern one file even if the path
  // is replaced meanwhile. For mode 0644 the mask leaves 0044 and the file is narrowed; for 0400
  // it leaves 0 and the mode stays.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 07777 & ~kKeyMode) != 0 && ::fchmod(fd, kKeyMode) == 0) {
    notice(fmt::format("{} could be read by others (mode {:04o}): made it 0600", name, st.st_mode & 07777));
  }
  ::close(fd);
}

}  // namespace

base::Status guardCertDirectory(const std::string& dir, std::span<const std::string> files,
                                const std::function<void(const std::string&)>& notice) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    // errno is saved at once, before later calls can overwrite it.
    const int err = errno;
    const boost::system::error_code ec(err, boost::system::system_category());
    return base::Error(fmt::format("stat {}: {}", dir, ec.message()), ec);
  }
  if (st.st_uid != ::geteuid()) {
    return guardError(fmt::format("certificate directory {} is owned by another user (uid {}); run: sudo chown {} {}",
                                  dir, st.st_uid, userName(), dir),
                      EPERM);
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return guardError(fmt::format("certificate directory {} is writable by others (mode {:04o}); run: chmod go-w {}", dir,
                                  st.st_mode & 07777, dir),
                      EPERM);
  }
  for (const std::string& path : files) {
    const std::string name = std::filesystem::path(path).filename().string();
    // A file that is not there yet is fine, as on a first start. lstat looks at a link itself,
    // where stat would report its target and hide it from the next test.
    if (::lstat(path.c_str(), &st) != 0) {
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      return guardError(
          fmt::format("{} is a symbolic link; the agent never uses its files through one; run: rm {}", path, path),
          ELOOP);
    }
    if (isKeyFile(name) && S_ISREG(st.st_mode) && (st.st_mode & 07777 & ~kKeyMode) != 0) {
      narrowKeyMode(path, name, notice);
    }
  }
  return {};
}

}  // namespace printagent::certs
