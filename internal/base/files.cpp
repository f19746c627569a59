#include "base/files.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace base {
namespace {

namespace fs = std::filesystem;

Error systemError(std::string_view op, std::string_view path, int err) {
  const boost::system::error_code ec(err, boost::system::system_category());
  return Error(fmt::format("{} {}: {}", op, path, ec.message()), ec);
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
  std::string contents;
  char buffer[16384];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return systemError("read", path, err);
    }
    if (n == 0) {
      ::close(fd);
      return Result<std::string>(boost::system::in_place_value, std::move(contents));
    }
    contents.append(buffer, static_cast<std::size_t>(n));
  }
}

Status ReplaceFile(const std::string& path, std::string_view contents) {
  std::string target = path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // Writing through a symlink changes its target, so the target is what gets replaced.
    std::error_code ec;
    if (auto resolved = fs::canonical(path, ec); !ec) {
      target = resolved.string();
    }
  }
  bool existing = false;
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return systemError("open", path, EISDIR);
    }
    existing = true;
  }

  const fs::path targetPath(target);
  const std::string dir = targetPath.has_parent_path() ? targetPath.parent_path().string() : ".";
  std::string tempPath = fmt::format("{}/.{}.tmp-XXXXXX", dir, targetPath.filename().string());
  const int fd = ::mkostemp(tempPath.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) {
    return systemError("open", path, errno);
  }
  auto fail = [&](Error error) -> Status {
    ::close(fd);
    ::unlink(tempPath.c_str());
    return error;
  };
  if (existing && ::fchmod(fd, st.st_mode & 07777) != 0) {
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
  if (::rename(tempPath.c_str(), target.c_str()) != 0) {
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
