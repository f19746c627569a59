#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace agenttest {

/// A free TCP port on 127.0.0.1 (bound to port 0, then released).
int freePort();

/// The whole content of a file; empty when it cannot be read.
std::string fileText(const std::string& path);

/// A temporary directory removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

/// The real agent binary, started with arguments and extra environment; standard output and
/// standard error go to files that the test reads.
class AgentProcess {
 public:
  /// Starts the agent. argv0 is what the process sees as its program path (the binary is the
  /// one this build made). env entries replace or add variables; an empty value unsets one.
  AgentProcess(std::vector<std::string> args, std::map<std::string, std::string> env = {},
               std::string argv0 = "print-agent");
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  /// Waits until the port accepts connections (true) or the process ends (false).
  bool waitListening(int port, std::chrono::milliseconds limit = std::chrono::seconds(20));

  /// Waits for the process to end and returns its exit status (nullopt on time-out).
  std::optional<int> waitExit(std::chrono::milliseconds limit = std::chrono::seconds(20));

  /// Waits until standard error holds the text (true) or the limit passes (false).
  bool waitForLog(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20));

  [[nodiscard]] std::string stdoutText() const;
  [[nodiscard]] std::string stderrText() const;

  /// Log lines without their date and time prefix.
  [[nodiscard]] std::vector<std::string> logMessages() const;

  /// Ends the process if it still runs.
  void stop();

  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  TempDir outputDir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

/// The path of the agent binary under test.
std::string agentBinary();

/// True when this build (the tests and the agent alike) runs under a sanitizer, whose runtime
/// keeps memory and descriptors of its own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif
#else
inline constexpr bool kSanitizedBuild = false;
#endif

/// The result of running a command to its end.
struct CommandOutput {
  int status = -1;
  std::string out;
};

/// Runs a command (no shell) and captures its standard output; standard error is kept apart
/// unless mergeStderr.
CommandOutput runCommand(const std::vector<std::string>& argv, bool mergeStderr = false,
                         const std::map<std::string, std::string>& env = {});

/// A blocking TCP client on 127.0.0.1 for byte-exact exchanges.
class RawClient {
 public:
  explicit RawClient(int port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void send(const std::string& bytes);
  /// Reads until the peer closes or the limit passes.
  std::string readAll(std::chrono::milliseconds limit = std::chrono::seconds(10));
  /// Reads until the buffer contains the text, or the limit passes; returns what was read.
  std::string readUntil(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));
  /// Reads one HTTP/1.1 response (status line, headers, Content-Length body).
  std::string readResponse(std::chrono::milliseconds limit = std::chrono::seconds(10));
  void closeWrite();

 private:
  int fd_ = -1;
  std::string pending_;
};

/// A parsed HTTP response.
struct HTTPResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  [[nodiscard]] std::optional<std::string> header(const std::string& name) const;
};

/// Parses one response; the body is what follows the header block.
HTTPResponse parseResponse(const std::string& raw);

}  // namespace agenttest
