#pragma once

#include "support/temp_dir.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

/// The process's PATH with a directory put first.
std::string pathWithFirst(const std::string& dir);

/// Stand-ins for system programs: /bin/sh scripts in a directory of their own, to be put first
/// on a search path (searchPath(), for a ScopedEnv or a child's environment).
///
/// A script is either written whole (add) or records each run (record): its arguments and
/// standard input go to a log that calls() and stdinBytes() read back, and it answers with the
/// output and exit status that respond() set, for the program as a whole ("sudo") or for its
/// first argument ("certutil_-D"); status 0 and no output by default.
class FakePrograms {
 public:
  using Argv = std::vector<std::string>;

  FakePrograms();

  /// Writes a stand-in with the script body given; returns its path.
  std::string add(const std::string& name, std::string_view body) const;
  /// Writes a stand-in that records its runs; returns its path.
  std::string record(const std::string& name) const;
  /// Sets what recording stand-ins answer for the key (a name, or NAME_FIRSTARG).
  void respond(const std::string& key, int exitCode, std::string_view output = {}) const;

  /// Every recorded run so far, in order, program name first.
  [[nodiscard]] std::vector<Argv> calls() const;
  /// What the recorded runs got on standard input, concatenated.
  [[nodiscard]] std::string stdinBytes() const;
  /// Forgets the runs recorded so far.
  void clearCalls() const;

  /// The directory that holds the stand-ins.
  [[nodiscard]] std::string dir() const { return root_.file("bin"); }
  /// The directory first, then the process's PATH.
  [[nodiscard]] std::string searchPath() const;
  /// A temporary directory that holds the stand-ins' directory and their log; a test may keep
  /// files of its own there.
  [[nodiscard]] const TempDir& root() const { return root_; }

 private:
  [[nodiscard]] std::string log() const { return root_.file("log"); }
  [[nodiscard]] std::string callFile(int n, const char* kind) const;

  TempDir root_;
};

}  // namespace testsupport
