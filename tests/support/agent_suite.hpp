#pragma once

#include "support/agent_process.hpp"
#include "support/loopback_printer.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

/// How a suite's agent starts: the flags that come before -port, -tls-dir and -allow-port, and
/// the program path it sees.
struct AgentStart {
  std::vector<std::string> flags;
  std::string argv0 = "print-agent";
};

/// One agent process for a whole suite: started on a free port with a temporary HOME (its
/// certificates in HOME/certs), printing to loopback printers (-allow-port), before the suite's
/// first test, stopped after its last. A suite
/// derives from AgentSuite<Suite> (so each suite has an agent of its own) and says how its agent
/// starts in a static `AgentStart agentStart()`.
template <class Suite>
class AgentSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = std::make_unique<TempDir>();
    certDir_ = home_->file("certs");
    const AgentStart start = Suite::agentStart();
    StartedAgent started = startOnFreePort(
        [&start](int port) {
          std::vector<std::string> args = start.flags;
          args.insert(args.end(),
                      {"-port", std::to_string(port), "-tls-dir", certDir_, "-allow-port", kLoopbackPrinterPorts});
          return args;
        },
        {{"HOME", home_->path()}}, start.argv0);
    agent_ = std::move(started.agent);
    port_ = started.port;
    ASSERT_TRUE(started.listening) << agent_->stderrText();
  }
  static void TearDownTestSuite() {
    agent_.reset();
    home_.reset();
  }

  static inline std::unique_ptr<TempDir> home_;
  static inline std::unique_ptr<AgentProcess> agent_;
  static inline std::string certDir_;
  static inline int port_ = 0;
};

}  // namespace testsupport
