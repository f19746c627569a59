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
    // A free port is free only until someone binds it: another test may take it first.
    bool listening = false;
    for (int attempt = 0;; ++attempt) {
      port_ = freePort();
      std::vector<std::string> args = start.flags;
      args.insert(args.end(),
                  {"-port", std::to_string(port_), "-tls-dir", certDir_, "-allow-port", kLoopbackPrinterPorts});
      agent_ = std::make_unique<AgentProcess>(args, std::map<std::string, std::string>{{"HOME", home_->path()}},
                                              start.argv0);
      listening = agent_->waitListening(port_);
      if (listening || attempt == 2 || !agent_->lostItsPort()) {
        break;
      }
    }
    ASSERT_TRUE(listening) << agent_->stderrText();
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
