#pragma once

// What the tests of the trust-store installers share: stand-ins for the system programs the
// installers run, and the check of an outcome against them.

#include "printagent/certinstall/certinstall.hpp"
#include "support/fake_programs.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace certinstall::testsupport {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

/// The CA file the tests install; the stand-ins never open it.
inline const std::string kCert = "/certs/ca.pem";

using ::testsupport::readFile;
using ::testsupport::ScopedEnv;
using ::testsupport::writeFile;

/// Stand-ins for system programs, alone on PATH with the system's own directories: each records
/// its arguments and standard input and answers with the output and exit status set for it
/// (FakePrograms::record).
class FakeTools : public ::testsupport::FakePrograms {
 public:
  explicit FakeTools(const std::vector<std::string>& programs) {
    for (const std::string& program : programs) {
      record(program);
    }
    path_.emplace("PATH", dir() + ":/usr/bin:/bin");
  }

  /// Leaves only the stand-ins on the search path (and the two programs they need), so that a
  /// system program not stood in for is missing.
  void hideSystemPrograms() {
    const fs::path own = root() / "own";
    fs::create_directories(own);
    for (const char* program : {"cat", "basename"}) {
      for (const char* systemDir : {"/usr/bin", "/bin"}) {
        if (fs::exists(fs::path(systemDir) / program)) {
          fs::create_symlink(fs::path(systemDir) / program, own / program);
          break;
        }
      }
    }
    path_.reset();
    path_.emplace("PATH", dir() + ":" + own.string());
  }

 private:
  std::optional<ScopedEnv> path_;
};

/// What a stand-in answers: for the program (or program_FIRSTARG) named by key.
struct Response {
  std::string key;
  int exitCode = 0;
  std::string output;
};

/// An installation outcome with the program runs that lead to it.
struct Expected {
  bool ok = false;
  std::string message;
  std::string command;
  std::optional<std::string> err;
  std::vector<Argv> calls;
};

/// The result is the one wanted, the programs ran as listed and none got anything on standard
/// input.
inline void expectResult(const InstallResult& result, const Expected& want, const FakeTools& tools) {
  EXPECT_EQ(result.OK, want.ok);
  EXPECT_EQ(result.Message, want.message);
  EXPECT_EQ(result.Command, want.command);
  ASSERT_EQ(result.Err.has_value(), want.err.has_value()) << (result.Err ? result.Err->message() : "no error");
  if (want.err) {
    EXPECT_EQ(result.Err->message(), *want.err);
  }
  EXPECT_EQ(tools.calls(), want.calls);
  EXPECT_EQ(tools.stdinBytes(), "");
}

}  // namespace certinstall::testsupport
