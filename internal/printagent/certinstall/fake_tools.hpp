#pragma once

// What the tests of the trust-store installers share: stand-ins for the system programs the
// installers run, and the check of an outcome against them.

#include "printagent/certinstall/certinstall.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace certinstall::testsupport {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

/// The CA file the tests install; the stand-ins never open it.
inline const std::string kCert = "/certs/ca.pem";

/// Sets an environment variable (or removes it) for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) {
      old_ = old;
    }
    if (value != nullptr) {
      ::setenv(name_.c_str(), value, 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

inline void writeFile(const fs::path& path, std::string_view contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

/// Stand-ins for system programs, first on PATH: each records its arguments and standard input
/// and answers with the output and exit status set for it (status 0 and no output by default).
/// A response can be set for a program as a whole ("sudo") or for its first argument
/// ("certutil_-D").
class FakeTools {
 public:
  explicit FakeTools(const std::vector<std::string>& programs) {
    char pattern[] = "/tmp/certinstall-test-XXXXXX";
    root_ = ::mkdtemp(pattern);
    fs::create_directories(bin());
    fs::create_directories(log());
    for (const std::string& program : programs) {
      const fs::path script = bin() / program;
      writeFile(script, fmt::format(R"sh(#!/bin/sh
log='{}'
name=$(basename "$0")
n=$(( $(cat "$log/count" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$log/count"
printf '%s\0' "$name" "$@" > "$log/call.$n.argv"
cat > "$log/call.$n.stdin"
key="$name"
[ -f "$log/respond.${{name}}_$1.exit" ] && key="${{name}}_$1"
[ -f "$log/respond.$key.out" ] && cat "$log/respond.$key.out"
exit "$(cat "$log/respond.$key.exit" 2>/dev/null || echo 0)"
)sh",
                                    log().string()));
      fs::permissions(script, fs::perms::owner_all);
    }
    path_.emplace("PATH", (bin().string() + ":/usr/bin:/bin").c_str());
  }
  ~FakeTools() {
    path_.reset();
    fs::remove_all(root_);
  }
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  /// Leaves only the stand-ins on the search path (and the two programs they need), so that a
  /// system program not stood in for is missing.
  void hideSystemPrograms() {
    const fs::path own = root_ / "own";
    fs::create_directories(own);
    for (const char* program : {"cat", "basename"}) {
      for (const char* dir : {"/usr/bin", "/bin"}) {
        if (fs::exists(fs::path(dir) / program)) {
          fs::create_symlink(fs::path(dir) / program, own / program);
          break;
        }
      }
    }
    path_.reset();
    path_.emplace("PATH", (bin().string() + ":" + own.string()).c_str());
  }

  void respond(const std::string& key, int exitCode, std::string_view output = {}) const {
    writeFile(log() / ("respond." + key + ".exit"), std::to_string(exitCode));
    writeFile(log() / ("respond." + key + ".out"), output);
  }

  /// Every run so far, in order, program name first.
  [[nodiscard]] std::vector<Argv> calls() const {
    std::vector<Argv> all;
    for (int n = 1; fs::exists(callFile(n, "argv")); ++n) {
      Argv argv;
      std::string field;
      for (const char c : readFile(callFile(n, "argv"))) {
        if (c == '\0') {
          argv.push_back(std::move(field));
          field.clear();
        } else {
          field.push_back(c);
        }
      }
      all.push_back(std::move(argv));
    }
    return all;
  }

  /// What the runs got on standard input, concatenated.
  [[nodiscard]] std::string stdinBytes() const {
    std::string bytes;
    for (int n = 1; fs::exists(callFile(n, "stdin")); ++n) {
      bytes += readFile(callFile(n, "stdin"));
    }
    return bytes;
  }

  [[nodiscard]] fs::path root() const { return root_; }

 private:
  [[nodiscard]] fs::path bin() const { return root_ / "bin"; }
  [[nodiscard]] fs::path log() const { return root_ / "log"; }
  [[nodiscard]] fs::path callFile(int n, const char* kind) const {
    return log() / fmt::format("call.{}.{}", n, kind);
  }

  fs::path root_;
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
