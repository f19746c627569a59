#include "base/files.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>

namespace base {
namespace {

namespace fs = std::filesystem;

Error systemError(std::string_view op, std::string_view path, int err) {
  const boost::system::error_code ec(err, boost::system::system_category());
  return Error(fmt::format("{} {}: {}", op, path, ec.message()), ec);
}

// An error with a message of its own and the errno value as its cause.
Error fileError(std::string message, int err) {
  return Error(std::move(message), boost::system::error_code(err, boost::system::system_category()));
}

// Closes the descriptor when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { ::close(fd_); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

 private:
  int fd_;
};

// Reads to the end of the file; more than maxBytes (a file that grew) fails as too large.
Result<std::string> readAll(int fd, const std::string& path, std::size_t maxBytes) {
  std::string contents;
  char buffer[16384];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return systemError("read", path, errno);
    }
    if (n == 0) {
      return Result<std::string>(boost::system::in_place_value, std::move(contents));
    }
    if (static_cast<std::size_t>(n) > maxBytes - contents.size()) {
      return fileError(fmt::format("{} is larger than {} bytes", path, maxBytes), EFBIG);
    }
    contents.append(buffer, static_cast<std::size_t>(n));
  }
}

Status writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return systemError("write", path, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return systemError("open", path, errno);
  }
  const Descriptor owned(fd);
  return readAll(fd, path, std::numeric_limits<std::size_t>::max());
}

Result<std::string> readOwnFile(const std::string& path, std::size_t maxBytes) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; regular files ignore it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    struct stat link {};
    if (err == ELOOP && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      return fileError(fmt::format("{} is a symbolic link", path), ELOOP);
    }
    return systemError("open", path, err);
  }
  const Descriptor owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return systemError("stat", path, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    return fileError(fmt::format("{} is a directory", path), EISDIR);
  }
  if (!S_ISREG(st.st_mode)) {
    return fileError(fmt::format("{} is not a regular file", path), EINVAL);
  }
  if (st.st_uid != ::geteuid()) {
    return fileError(fmt::format("{} is owned by another user (uid {})", path, st.st_uid), EPERM);
  }
  if (static_cast<std::size_t>(st.st_size) > maxBytes) {
    return fileError(fmt::format("{} is larger than {} bytes", path, maxBytes), EFBIG);
  }
  return readAll(fd, path, maxBytes);
}

Status ReplaceFile(const std::string& path, std::string_view contents, std::optional<mode_t> mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      // Writing through a link would change whatever it points at.
      return fileError(fmt::format("open {}: it is a symbolic link", path), ELOOP);
    }
    if (S_ISDIR(st.st_mode)) {
      return systemError("open", path, EISDIR);
    }
    if (!mode) {
      mode = st.st_mode & 07777;
    }
  }

  const fs::path target(path);
  const std::string dir = target.has_parent_path() ? target.parent_path().string() : ".";
  std::string tempPath = fmt::format("{}/.{}.tmp-XXXXXX", dir, target.filename().string());
  // A new file (O_CREAT | O_EXCL, so never one that exists or a link), mode 0600.
  const int fd = ::mkostemp(tempPath.data(), O_CLOEXEC);
  if (fd < 0) {
    return systemError("open", path, errno);
  }
  auto fail = [&](Error error) -> Status {
    ::close(fd);
    ::unlink(tempPath.c_str());
    return error;
  };
  if (mode && ::fchmod(fd, *mode) != 0) {
    return fail(systemError("chmod", path, errno));
  }
  if (auto written = writeAll(fd, contents, path); !written) {
    return fail(written.error());
  }
  if (::fsync(fd) != 0) {
    return fail(systemError("sync", path, errno));
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tempPath.c_str());
    return systemError("close", path, err);
  }
  // rename() replaces whatever is at the path by the new file and never follows a link there.
  if (::rename(tempPath.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tempPath.c_str());
    return systemError("rename", path, err);
  }
  // Make the rename itself durable; the file is in place either way, so this is best effort.
  if (const int dirFd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC); dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return {};
}

Status MakeDirectories(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return {};
    }
    return systemError("mkdir", path, ENOTDIR);
  }
  const std::string parent = fs::path(path).parent_path().string();
  if (!parent.empty() && parent != path) {
    RETURN_IF_ERROR(MakeDirectories(parent, mode));
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return {};
    }
    return systemError("mkdir", path, err);
  }
  return {};
}

}  // namespace base
