/*
 * Starts the agent binary as a child process and talks to it over loopback sockets, so that tests
 * can check what it writes, answers and exits with. An AgentProcess spawns its child with output
 * going to files in a directory of its own, and the wait functions then poll the port, the log or
 * the exit status against a deadline. status_ records that the child has been reaped; stop and
 * waitExit look at it before they use the pid. RawClient keeps bytes it has read but not yet
 * returned in pending_, so several reads can follow one another on one connection.
 */
#include "agent_process.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <strings.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// POSIX leaves this declaration to the program.
extern char** environ;

namespace agenttest {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Inherited entries whose name is in changes are dropped first, so that a changed variable appears
// once in the result. With {HOME: "/x", XDG_CONFIG_HOME: ""} the child gets HOME=/x and no
// XDG_CONFIG_HOME.
std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (changes.count(name) == 0) {
      env.push_back(entry);
    }
  }
  for (const auto& [name, value] : changes) {
    if (!value.empty()) {
      env.push_back(name + "=" + value);
    }
  }
  return env;
}

// The result borrows the buffers of the strings and ends with the null that exec expects. The
// vector must outlive it and stay unchanged: even moving a short string can move its characters.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) {
    out.push_back(s.data());
  }
  out.push_back(nullptr);
  return out;
}

// Gives a connected descriptor that the caller must close, or -1 when nothing accepts on the port.
int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Without this, a small write could be held back until the peer acknowledges the one before,
  // which would blur tests that send a request in pieces.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

std::string agentBinary() { return AGENT_BINARY; }

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("bind port 0 failed");
  }
  // sin_port was left 0, so the kernel chose the port at bind; only getsockname tells which one.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "brelin-test-XXXXXX").string();
  // mkdtemp writes the real name over the X's, so the pattern has to be a writable string and is
  // the path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken rights away from the directory, and without them its owner could not
  // empty it. The error code forms keep the destructor from throwing.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

AgentProcess::AgentProcess(std::vector<std::string> args, std::map<std::string, std::string> env, std::string argv0) {
  // Must come before pointers(args), because the insertion moves the other strings.
  args.insert(args.begin(), std::move(argv0));
  std::vector<std::string> envStrings = mergedEnvironment(env);
  auto argvPtrs = pointers(args);
  auto envPtrs = pointers(envStrings);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string outPath = outputDir_.path() + "/stdout";
  const std::string errPath = outputDir_.path() + "/stderr";
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const std::string binary = agentBinary();
  // The binary is given by path, apart from argv[0], so argv0 can be any text. The error comes
  // back as the return value, not in errno.
  const int rc = ::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argvPtrs.data(), envPtrs.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    throw std::runtime_error("posix_spawn failed: " + std::string(std::strerror(rc)));
  }
}

// The child is stopped before its standard error is read, so the text is final. outputDir_ is
// destroyed after this body, so the file still exists here.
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
  // Once the child is reaped, the system may give its pid to another process, so a set status_
  // must keep the signal from being sent.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Not an exit status: it tells a later waitExit that stop ended the wait, apart from 0 to 255
    // for an exit and 128 plus the signal number.
    status_ = -1;
  }
}

std::optional<int> AgentProcess::waitExit(std::chrono::milliseconds limit) {
  // A child can be reaped once only, so later calls answer from the saved status.
  if (status_) {
    return status_;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Death by a signal is given as a shell gives it: SIGKILL, number 9, becomes 137.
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
    // The probe is a real connection: the agent sees it open and close without a request before
    // the test sends its own.
    const int fd = connectLoopback(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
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
  // One last look, for text that arrived during the final sleep.
  return stderrText().find(text) != std::string::npos;
}

std::string AgentProcess::stdoutText() const { return fileText(outputDir_.path() + "/stdout"); }
std::string AgentProcess::stderrText() const { return fileText(outputDir_.path() + "/stderr"); }

// Lines without a stamp, such as the later lines of a message that spans several, are kept whole.
std::vector<std::string> AgentProcess::logMessages() const {
  std::vector<std::string> messages;
  std::istringstream in(stderrText());
  std::string line;
  while (std::getline(in, line)) {
    // "2026/07/02 09:05:03 message": the prefix is 20 characters.
    messages.push_back(line.size() >= 20 && line[4] == '/' && line[13] == ':' ? line.substr(20) : line);
  }
  return messages;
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
  std::vector<std::string> envStrings = mergedEnvironment(env);
  auto argvPtrs = pointers(args);
  auto envPtrs = pointers(envStrings);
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
  // The parent's write end is closed by now; while it was open, the read below could not reach the
  // end of the output. If the spawn failed, the caller gets status -1 and no output.
  CommandOutput result;
  if (rc != 0) {
    ::close(pipeFds[0]);
    return result;
  }
  char buf[65536];
  // The pipe is drained before waitpid: a command that fills it would block, and waiting for its
  // exit first would then hang.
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
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

RawClient::RawClient(int port) : fd_(connectLoopback(port)) {
  if (fd_ < 0) {
    throw std::runtime_error("connect to agent failed");
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

void RawClient::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // Writing to a connection the peer has closed gives an error here instead of a SIGPIPE that
    // would end the test process.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) {
        continue;
      }
      throw std::runtime_error("send failed");
    }
    sent += static_cast<std::size_t>(n);
  }
}

// Ends the sending direction only, so the answer can still be read.
void RawClient::closeWrite() { ::shutdown(fd_, SHUT_WR); }

// Returns everything up to and including the text and keeps the rest. With "A\r\n\r\nhello"
// pending, a read until the blank line returns "A\r\n\r\n" and leaves "hello" for the next call.
std::string RawClient::readUntil(const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (pending_.find(text) == std::string::npos) {
    // Recomputed in each round, so a peer that trickles bytes cannot stretch the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      break;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      break;
    }
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      break;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
  }
  const auto at = pending_.find(text);
  // On time-out, close or error all that came is handed over, so a caller must look for the text
  // to know whether it arrived.
  const std::size_t take = at == std::string::npos ? pending_.size() : at + text.size();
  std::string out = pending_.substr(0, take);
  pending_.erase(0, take);
  return out;
}

// The marker's length is passed because it contains zero bytes, at the first of which a plain C
// string would end.
std::string RawClient::readAll(std::chrono::milliseconds limit) {
  // A marker that never occurs: read until the peer closes or time runs out.
  return readUntil(std::string("\0\xff\0never", 8), limit);
}

std::string RawClient::readResponse(std::chrono::milliseconds limit) {
  std::string head = readUntil("\r\n\r\n", limit);
  const HTTPResponse parsed = parseResponse(head);
  const auto length = parsed.header("Content-Length");
  // Without Content-Length just the head is returned, and any body bytes already read stay in
  // pending_.
  std::size_t want = length ? std::stoul(*length) : 0;
  // The body gets a fresh limit, so the whole call can take about twice the time given.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (pending_.size() < want && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) {
      continue;
    }
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      break;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
  }
  // If the body was cut short, what came is returned; bytes beyond it stay for the next response.
  want = std::min(want, pending_.size());
  head += pending_.substr(0, want);
  pending_.erase(0, want);
  return head;
}

// Header names compare without regard to case, as HTTP has it; of repeated headers the first
// counts.
std::optional<std::string> HTTPResponse::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) {
      return value;
    }
  }
  return std::nullopt;
}

HTTPResponse parseResponse(const std::string& raw) {
  HTTPResponse res;
  const auto headEnd = raw.find("\r\n\r\n");
  // Without a blank line headEnd is npos and the whole text is taken as the head.
  const std::string head = raw.substr(0, headEnd);
  res.body = headEnd == std::string::npos ? "" : raw.substr(headEnd + 4);
  std::istringstream in(head);
  std::string line;
  std::getline(in, line);
  // In "HTTP/1.1 200 OK" the code is at positions 9 to 11, so 12 characters are needed; a shorter
  // line leaves the status 0.
  if (line.size() >= 12) {
    res.status = std::stoi(line.substr(9, 3));
  }
  while (std::getline(in, line)) {
    // getline splits at the line feed and leaves the carriage return, except on the last header,
    // whose line end was cut off with the blank line.
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos) {
      continue;
    }
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    res.headers.emplace_back(line.substr(0, colon), value);
  }
  return res;
}

}  // namespace agenttest
