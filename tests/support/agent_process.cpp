#include "support/agent_process.hpp"

#include "support/command.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {
using namespace std::chrono_literals;

std::string agentBinary() { return AGENT_BINARY; }

AgentProcess::AgentProcess(std::vector<std::string> args, std::map<std::string, std::string> env, std::string argv0,
                           OpenFiles openFiles) {
  args.insert(args.begin(), std::move(argv0));
  std::vector<std::string> envStrings = environmentWith(env);
  auto argvPtrs = argvPointers(args);
  auto envPtrs = argvPointers(envStrings);
  const std::string outPath = outputDir_.path() + "/stdout";
  const std::string errPath = outputDir_.path() + "/stderr";
  const std::string binary = agentBinary();

  if (openFiles.soft != 0 || openFiles.hard != 0) {
    // Between fork and exec only async-signal-safe calls: this process may have threads.
    rlimit limits{};
    ::getrlimit(RLIMIT_NOFILE, &limits);
    limits.rlim_cur = openFiles.soft != 0 ? openFiles.soft : limits.rlim_cur;
    limits.rlim_max = openFiles.hard != 0 ? openFiles.hard : limits.rlim_max;
    pid_ = ::fork();
    if (pid_ < 0) {
      throw std::runtime_error("fork failed: " + std::string(std::strerror(errno)));
    }
    if (pid_ == 0) {
      const int in = ::open("/dev/null", O_RDONLY);
      const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || out < 0 || err < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
          ::dup2(err, STDERR_FILENO) < 0 || ::setrlimit(RLIMIT_NOFILE, &limits) != 0) {
        ::_exit(127);
      }
      ::execve(binary.c_str(), argvPtrs.data(), envPtrs.data());
      ::_exit(127);
    }
    return;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int rc = ::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argvPtrs.data(), envPtrs.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    throw std::runtime_error("posix_spawn failed: " + std::string(std::strerror(rc)));
  }
}

AgentProcess::~AgentProcess() {
  stop();
  // A sanitizer that finds a fault in the agent reports it on the agent's standard error, which
  // goes with this object; UndefinedBehaviorSanitizer beside AddressSanitizer (g++) writes
  // there whatever log_path says.
  if (kSanitizedBuild) {
    const std::string err = stderrText();
    for (const char* marker : {"runtime error:", "ERROR: AddressSanitizer", "WARNING: ThreadSanitizer",
                               "ERROR: LeakSanitizer"}) {
      if (err.find(marker) != std::string::npos) {
        ADD_FAILURE() << "the agent's sanitizer reported a fault:\n" << err;
        break;
      }
    }
  }
}

void AgentProcess::stop() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = -1;
  }
}

std::optional<int> AgentProcess::waitExit(std::chrono::milliseconds limit) {
  if (status_) {
    return status_;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

bool AgentProcess::waitListening(int port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (const int fd = connectLoopback(port); fd >= 0) {
      ::close(fd);
      // The port listens a moment before the agent has checked its certificates and said
      // where it serves.
      return waitForLog(" listening on ", std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::max(deadline - std::chrono::steady_clock::now(),
                                                        std::chrono::steady_clock::duration::zero())));
    }
    if (waitExit(0ms)) {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool AgentProcess::waitForLog(const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (stderrText().find(text) != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return stderrText().find(text) != std::string::npos;
}

std::string AgentProcess::stdoutText() const { return readFile(outputDir_.path() + "/stdout"); }
std::string AgentProcess::stderrText() const { return readFile(outputDir_.path() + "/stderr"); }

std::vector<std::string> AgentProcess::logMessages() const { return withoutLogStamps(stderrText()); }

std::vector<std::string> withoutLogStamps(const std::string& log) {
  std::vector<std::string> messages;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    // "2026/07/02 09:05:03 message": the prefix is 20 characters.
    messages.push_back(line.size() >= 20 && line[4] == '/' && line[13] == ':' ? line.substr(20) : line);
  }
  return messages;
}

}  // namespace testsupport
