/*
 * Reads, writes and inspects files through standard streams and POSIX calls, without reporting I/O
 * failures from the streams or chmod.
 */
#include "support/files.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace testsupport {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream contents;
  // An empty or unopened file inserts nothing and sets failbit on contents, yet str() still
  // returns an empty string.
  contents << in.rdbuf();
  return contents.str();
}

void writeFile(const std::filesystem::path& path, std::string_view contents) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

void writeScript(const std::filesystem::path& path, std::string_view body) {
  // The temporary stream in writeFile has closed by now, so the script is complete before it
  // becomes executable.
  writeFile(path, "#!/bin/sh\n" + std::string(body));
  ::chmod(path.c_str(), 0755);
}

unsigned modeOf(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::set<std::string> filesIn(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

}  // namespace testsupport
