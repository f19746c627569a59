#include "base/process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace base {
namespace {

CommandResult run(std::string program, std::vector<std::string> args, std::string input = {},
                  Capture capture = Capture::kStdoutAndStderr) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(
      io, RunCommand(std::move(program), std::move(args), std::move(input), capture), boost::asio::use_future);
  io.run();
  return future.get();
}

TEST(RunCommand, FeedsInputAndCapturesOutput) {
  std::string bytes("\x1b@\0\x01\nabc\x1dV\0", 10);
  const CommandResult r = run("cat", {}, bytes);
  ASSERT_TRUE(r.status.has_value()) << r.status.error().message();
  EXPECT_EQ(r.output, bytes);
}

TEST(RunCommand, FeedsLargeInputWhileReadingOutput) {
  // More than a pipe holds in both directions, so writing and reading must overlap.
  std::string bytes(4 << 20, 'x');
  const CommandResult r = run("cat", {}, bytes);
  ASSERT_TRUE(r.status.has_value());
  EXPECT_EQ(r.output.size(), bytes.size());
}

TEST(RunCommand, MergesStandardErrorInOrder) {
  const CommandResult r = run("sh", {"-c", "echo one; echo two >&2; echo three"});
  ASSERT_TRUE(r.status.has_value());
  EXPECT_EQ(r.output, "one\ntwo\nthree\n");
}

TEST(RunCommand, CanDiscardStandardError) {
  const CommandResult r = run("sh", {"-c", "echo out; echo err >&2"}, {}, Capture::kStdout);
  ASSERT_TRUE(r.status.has_value());
  EXPECT_EQ(r.output, "out\n");
}

TEST(RunCommand, ReportsExitStatusWithOutput) {
  const CommandResult r = run("sh", {"-c", "echo 'lp: The printer or class does not exist.' >&2; exit 1"});
  ASSERT_FALSE(r.status.has_value());
  EXPECT_EQ(r.status.error().message(), "exit status 1");
  EXPECT_EQ(r.output, "lp: The printer or class does not exist.\n");
}

TEST(RunCommand, ReportsAProgramMissingFromThePath) {
  const CommandResult r = run("no-such-program-brelin", {});
  ASSERT_FALSE(r.status.has_value());
  EXPECT_EQ(r.status.error().message(), R"(exec: "no-such-program-brelin": executable file not found in $PATH)");
  EXPECT_TRUE(r.output.empty());
}

TEST(RunCommand, AChildThatIgnoresItsInputStillEnds) {
  const CommandResult r = run("true", {}, std::string(1 << 20, 'x'));
  EXPECT_TRUE(r.status.has_value());
}

TEST(RunCommand, TheChildSeesItsNameAsGiven) {
  const CommandResult r = run("sh", {"-c", "echo \"$0\""});
  ASSERT_TRUE(r.status.has_value());
  EXPECT_EQ(r.output, "sh\n");
}

TEST(RunCommand, ArgumentsAreNotInterpretedByAShell) {
  const CommandResult r = run("printf", {"%s|", "a b", "$HOME", "'q'"});
  ASSERT_TRUE(r.status.has_value());
  EXPECT_EQ(r.output, "a b|$HOME|'q'|");
}

TEST(RunCommandSync, RunsToTheEndWithBothStreamsAndTheStatus) {
  const CommandResult done = RunCommandSync("sh", {"-c", "echo out; echo err >&2"});
  ASSERT_TRUE(done.status.has_value()) << done.status.error().message();
  EXPECT_EQ(done.output, "out\nerr\n");
  const CommandResult failed = RunCommandSync("sh", {"-c", "echo refused; exit 3"});
  ASSERT_FALSE(failed.status.has_value());
  EXPECT_EQ(failed.status.error().message(), "exit status 3");
  EXPECT_EQ(failed.output, "refused\n");
}

}  // namespace
}  // namespace base
