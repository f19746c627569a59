// What the tests that talk to a real CUPS scheduler share: a shell runner, the scheduler brought
// up once per test binary through cupsd.sh (CUPS_SCRIPT names it), a fixture that skips without
// it, raw queues removed with their jobs, and private schedulers of a test's own.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace cupstest {

/// A shell command's exit status and what it wrote on both streams.
struct ShellResult {
  int status;
  std::string output;
};

inline ShellResult runShell(const std::string& command) {
  ShellResult result{-1, {}};
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    return result;
  }
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    result.output.append(buffer, n);
  }
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

inline std::string cupsScript(const std::string& arguments) {
  return std::string("sh '") + CUPS_SCRIPT + "' " + arguments;
}

/// Whether the scheduler could be brought up for this run, and why not.
struct CupsState {
  bool available = false;
  std::string reason;
};

inline CupsState& cupsState() {
  static CupsState state;
  return state;
}

/// Starts the scheduler once for the test binary.
class CupsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    CupsState& state = cupsState();
    if (::geteuid() != 0) {
      state.reason = "configuring and starting CUPS needs root";
      return;
    }
    const ShellResult started = runShell(cupsScript("start"));
    if (started.status != 0) {
      state.reason = "the CUPS scheduler could not be started: " + started.output;
      return;
    }
    state.available = true;
  }
};

[[maybe_unused]] inline ::testing::Environment* const kCupsEnvironment =
    ::testing::AddGlobalTestEnvironment(new CupsEnvironment);

/// Tests that need the scheduler; they skip without it.
class Cups : public ::testing::Test {
 protected:
  void SetUp() override {
    const CupsState& state = cupsState();
    if (!state.available) {
      // A CI job that must exercise CUPS sets this, so a broken setup cannot pass as skipped.
      if (std::getenv("AGENT_REQUIRE_CUPS") != nullptr) {
        FAIL() << state.reason;
      }
      GTEST_SKIP() << state.reason;
    }
  }
};

/// A raw CUPS queue, removed with its jobs when the object goes.
class RawQueue {
 public:
  RawQueue(const std::string& label, const std::string& deviceUri)
      : name_("agent_test_" + std::to_string(::getpid()) + "_" + label) {
    const ShellResult added = runShell(cupsScript("add " + name_ + " '" + deviceUri + "'"));
    if (added.status != 0) {
      ADD_FAILURE() << "adding queue " << name_ << ": " << added.output;
    }
  }
  ~RawQueue() { runShell(cupsScript("remove " + name_)); }
  RawQueue(const RawQueue&) = delete;
  RawQueue& operator=(const RawQueue&) = delete;

  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  std::string name_;
};

/// A scheduler of the test's own with no queue at all, in a fresh directory, stopped when the
/// object goes. Its clients find it through CUPS_SERVER set to socket().
class PrivateScheduler {
 public:
  PrivateScheduler() {
    std::string pattern = (std::filesystem::temp_directory_path() / "cupsd-test-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    const ShellResult started = runShell(cupsScript("private '" + dir_ + "'"));
    if (started.status != 0) {
      ADD_FAILURE() << "starting a private scheduler: " << started.output;
    }
  }
  ~PrivateScheduler() {
    runShell(cupsScript("stop-private '" + dir_ + "'"));
    std::filesystem::remove_all(dir_);
  }
  PrivateScheduler(const PrivateScheduler&) = delete;
  PrivateScheduler& operator=(const PrivateScheduler&) = delete;

  [[nodiscard]] std::string socket() const { return dir_ + "/cups.sock"; }

 private:
  std::string dir_;
};

}  // namespace cupstest
