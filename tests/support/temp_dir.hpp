#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace testsupport {

/// A fresh directory under the system's temporary directory, removed with everything in it
/// (read-only parts included) when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  /// The directory's path.
  [[nodiscard]] const std::string& path() const { return path_; }
  /// The path of a name inside the directory.
  [[nodiscard]] std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
  friend std::filesystem::path operator/(const TempDir& dir, const std::filesystem::path& name) {
    return std::filesystem::path(dir.path_) / name;
  }

 private:
  std::string path_;
};

}  // namespace testsupport
