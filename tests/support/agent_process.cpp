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

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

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
  // Looks at least once, so that a limit of zero asks whether the process has ended.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(10ms);
  }
}

namespace {

#if defined(__linux__)
// The inodes of the sockets that listen on the loopback or any address at `port`, from the
// kernel's tables (IPv4 and IPv6).
std::vector<std::string> listeningInodes(int port) {
  std::vector<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(readFile(table));
    std::string line;
    std::getline(lines, line);  // the column names
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto colon = local.rfind(':');
      if (state == "0A" && colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port) {
        inodes.push_back(inode);
      }
    }
  }
  return inodes;
}

// The sockets among `inodes` that the process holds.
std::vector<std::string> socketsHeld(const std::string& pid, const std::vector<std::string>& inodes) {
  std::vector<std::string> held;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec)) {
    std::error_code linkError;
    const std::string target = std::filesystem::read_symlink(entry.path(), linkError).string();
    for (const std::string& inode : inodes) {
      if (!linkError && target == "socket:[" + inode + "]") {
        held.push_back(inode);
      }
    }
  }
  return held;
}

// Whether the process itself listens on the port: a port that accepts connections may belong
// to another process that took it first (a free port is only free until someone binds it), and
// the agent then fails to bind. A listener of this test process that the agent inherited does
// not count.
bool processListensOn(pid_t pid, int port) {
  const std::vector<std::string> inodes = listeningInodes(port);
  const std::vector<std::string> ours = socketsHeld("self", inodes);
  for (const std::string& inode : socketsHeld(std::to_string(pid), inodes)) {
    if (std::find(ours.begin(), ours.end(), inode) == ours.end()) {
      return true;
    }
  }
  return false;
}
#else
bool processListensOn(pid_t /*pid*/, int port) {
  const int fd = connectLoopback(port);
  if (fd < 0) {
    return false;
  }
  ::close(fd);
  return true;
}
#endif

}  // namespace

bool AgentProcess::waitListening(int port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitExit(0ms)) {
      return false;
    }
    if (processListensOn(pid_, port)) {
      // The port listens a moment before the agent has checked its certificates and said
      // where it serves.
      return waitForLog(" listening on ", std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::max(deadline - std::chrono::steady_clock::now(),
                                                        std::chrono::steady_clock::duration::zero())));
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
    // A process that ended writes no more.
    if (waitExit(0ms)) {
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  return stderrText().find(text) != std::string::npos;
}

bool AgentProcess::lostItsPort() {
  return waitExit(0ms).has_value() && stderrText().find("Address already in use") != std::string::npos;
}

StartedAgent startOnFreePort(const std::function<std::vector<std::string>(int port)>& argsFor,
                             const std::map<std::string, std::string>& env, const std::string& argv0,
                             OpenFiles openFiles) {
  StartedAgent started;
  for (int attempt = 0; attempt < 3; ++attempt) {
    started.port = freePort();
    started.agent = std::make_unique<AgentProcess>(argsFor(started.port), env, argv0, openFiles);
    started.listening = started.agent->waitListening(started.port);
    if (started.listening || !started.agent->lostItsPort()) {
      break;
    }
  }
  return started;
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
