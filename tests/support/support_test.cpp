// The shared test pieces that the suites lean on without asserting them themselves: the loopback
// printer's answers and its cut-offs, the recording stand-in programs, and the wait for an agent
// to serve.

#include "support/agent_process.hpp"
#include "support/command.hpp"
#include "support/fake_programs.hpp"
#include "support/loopback.hpp"
#include "support/loopback_printer.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace testsupport {
namespace {

using ::testing::ElementsAre;

// Sends the bytes on a fresh connection, half-closes it and reads what comes back until the
// printer closes its side.
std::string exchange(int port, const std::string& bytes) {
  const int fd = connectLoopback(port);
  EXPECT_GE(fd, 0);
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[256];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

TEST(LoopbackPrinter, RecordsEachConnectionAsAJobAndAnswersThroughItsResponder) {
  // A status query (DLE EOT 1) gets one status byte; anything else gets nothing.
  LoopbackPrinter printer(LoopbackPrinter::Options{
      .responder = [](std::string_view received, std::size_t fresh) {
        return received.find("\x10\x04\x01", fresh) != std::string_view::npos ? std::string("\x16") : std::string();
      }});
  EXPECT_EQ(exchange(printer.port(), "\x1b@hello"), "");
  EXPECT_EQ(exchange(printer.port(), "\x10\x04\x01"), "\x16");
  EXPECT_THAT(printer.waitJobs(2), ElementsAre("\x1b@hello", "\x10\x04\x01"));
  EXPECT_EQ(printer.accepted(), 2U);
}

TEST(LoopbackPrinter, CutsAConnectionOffAfterTheBytesItWasToldToRead) {
  for (const auto mode : {LoopbackPrinter::Mode::kCloseAfter, LoopbackPrinter::Mode::kResetAfter}) {
    LoopbackPrinter printer(mode, 4);
    exchange(printer.port(), "0123456789");
    EXPECT_THAT(printer.waitJobs(1), ElementsAre("0123")) << static_cast<int>(mode);
  }
}

TEST(LoopbackPrinter, NeverAcceptingLeavesConnectionAttemptsUnanswered) {
  const LoopbackPrinter printer(LoopbackPrinter::Mode::kNeverAccept);
  // curl's own time-out ends the attempt: the connection never completed (exit 28).
  const CommandOutput out = runCommand(
      {"curl", "-sS", "--connect-timeout", "1", "http://127.0.0.1:" + std::to_string(printer.port()) + "/"}, true);
  EXPECT_EQ(out.status, 28) << out.out;
}

TEST(AgentProcess, AnAgentWhosePortAnotherProcessTookIsNotTakenForListening) {
  // The port accepts connections and the agent logs where it listens before its bind fails:
  // neither may pass for the agent serving.
  const LoopbackPrinter other;
  const TempDir home;
  AgentProcess late({"-no-tls", "-port", std::to_string(other.port()), "-tls-dir", home.file("certs")},
                    {{"HOME", home.path()}});
  EXPECT_FALSE(late.waitListening(other.port()));
  EXPECT_TRUE(late.lostItsPort()) << late.stderrText();

  const int port = freePort();
  AgentProcess serving({"-no-tls", "-port", std::to_string(port), "-tls-dir", home.file("certs")},
                       {{"HOME", home.path()}});
  EXPECT_TRUE(serving.waitListening(port)) << serving.stderrText();
  EXPECT_FALSE(serving.lostItsPort());
}

TEST(FakePrograms, RecordingStandInsKeepTheirCallsAndAnswerAsTold) {
  const FakePrograms programs;
  programs.record("lp");
  programs.respond("lp_-d", 3, "refused\n");
  const ScopedEnv path("PATH", programs.searchPath());
  EXPECT_EQ(runCommand({"lp", "-h"}).status, 0);
  const CommandOutput refused = runCommand({"lp", "-d", "Kitchen"});
  EXPECT_EQ(refused.status, 3);
  EXPECT_EQ(refused.out, "refused\n");
  EXPECT_THAT(programs.calls(), ElementsAre(ElementsAre("lp", "-h"), ElementsAre("lp", "-d", "Kitchen")));
  programs.clearCalls();
  EXPECT_THAT(programs.calls(), ElementsAre());
}

}  // namespace
}  // namespace testsupport
