/*
 * Prepares argument and environment arrays for child processes and runs a command to its end.
 * runCommand copies its arguments, merges the environment, spawns the program with a pipe as
 * standard output, reads until end of file and only then reaps the child. The pointer arrays
 * borrow from string vectors, which must stay unchanged until the spawn.
 */
#include "support/command.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace testsupport {

std::vector<std::string> environmentWith(const std::map<std::string, std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // An entry without '=' counts whole as the name, since find gives npos.
    const std::string name = entry.substr(0, entry.find('='));
    if (changes.count(name) == 0) {
      env.push_back(entry);
    }
  }
  // Changed names were dropped above, so each appears once here, or not at all when its value is
  // empty.
  for (const auto& [name, value] : changes) {
    if (!value.empty()) {
      env.push_back(name + "=" + value);
    }
  }
  return env;
}

std::vector<char*> argvPointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) {
    out.push_back(s.data());
  }
  out.push_back(nullptr);
  return out;
}

CommandOutput runCommand(const std::vector<std::string>& argv, bool mergeStderr,
                         const std::map<std::string, std::string>& env) {
  // Both ends close on exec, so a command another thread starts meanwhile does not hold this
  // pipe open (the read below would then wait for that command too); the child gets its
  // standard output from dup2, which leaves the flag off.
  int pipeFds[2];
#ifdef __linux__
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
#else
  if (::pipe(pipeFds) != 0) {
    throw std::runtime_error("pipe failed");
  }
  ::fcntl(pipeFds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(pipeFds[1], F_SETFD, FD_CLOEXEC);
#endif
  std::vector<std::string> args = argv;
  std::vector<std::string> envStrings = environmentWith(env);
  auto argvPtrs = argvPointers(args);
  auto envPtrs = argvPointers(envStrings);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  if (mergeStderr) {
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  }
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argvPtrs.data(), envPtrs.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  CommandOutput result;
  // There is no child to reap, so the result keeps status -1 and empty output.
  if (rc != 0) {
    ::close(pipeFds[0]);
    return result;
  }
  char buf[65536];
  // End of file needs every write end closed, hence the parent's close above. Reading before
  // waitpid keeps a child that fills the pipe from blocking forever.
  for (;;) {
    const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    result.out.append(buf, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by SIGKILL (9) gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace testsupport
