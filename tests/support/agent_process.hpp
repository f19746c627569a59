#pragma once

#include "support/temp_dir.hpp"

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

/// Open-files limits for a started agent (RLIMIT_NOFILE); 0 keeps this process's.
struct OpenFiles {
  rlim_t soft = 0;
  rlim_t hard = 0;
};

/// The real agent binary, started with arguments and extra environment; standard output and
/// standard error go to files that the test reads.
class AgentProcess {
 public:
  /// Starts the agent. argv0 is what the process sees as its program path (the binary is the
  /// one this build made). env entries replace or add variables; an empty value unsets one.
  /// openFiles sets the agent's own limits (set in the child before it runs the agent, since a
  /// lowered hard limit cannot be raised again without CAP_SYS_RESOURCE).
  AgentProcess(std::vector<std::string> args, std::map<std::string, std::string> env = {},
               std::string argv0 = "print-agent", OpenFiles openFiles = {});
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  /// Waits until the agent itself listens on the port and has logged that it listens (true),
  /// or the process ends (false).
  bool waitListening(int port, std::chrono::milliseconds limit = std::chrono::seconds(20));

  /// Waits for the process to end and returns its exit status (nullopt on time-out).
  std::optional<int> waitExit(std::chrono::milliseconds limit = std::chrono::seconds(20));

  /// Waits until standard error holds the text (true), or the limit passes or the process ends
  /// without it (false).
  bool waitForLog(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20));

  /// Whether the process ended because another process took its port between the test's
  /// choice of a free port and the agent's bind; the test may start it again on another.
  [[nodiscard]] bool lostItsPort();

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

/// An agent that startOnFreePort started: serving on `port` when `listening`, otherwise ended
/// or silent (its log says why).
struct StartedAgent {
  std::unique_ptr<AgentProcess> agent;
  int port = 0;
  bool listening = false;
};

/// Starts the agent with the arguments `argsFor` gives for a free port and waits until it
/// serves. A free port is free only until someone binds it: when another process took it first
/// (lostItsPort), the agent starts again on another, three times at most.
StartedAgent startOnFreePort(const std::function<std::vector<std::string>(int port)>& argsFor,
                             const std::map<std::string, std::string>& env, const std::string& argv0 = "print-agent",
                             OpenFiles openFiles = {});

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

/// Log lines without their date and time prefix ("2026/07/02 09:05:03 ").
std::vector<std::string> withoutLogStamps(const std::string& log);

}  // namespace testsupport
