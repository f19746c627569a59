#include "base/process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

CommandResult run(std::string program, std::vector<std::string> args, std::string_view input = {},
                  Capture capture = Capture::kStdoutAndStderr,
                  std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(
      io, RunCommand(std::move(program), std::move(args), input, capture, limit), boost::asio::use_future);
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

TEST(RunCommand, AChildGetsItsThreeStreamsAndNoOtherDescriptor) {
  // Descriptors of this process's that a child could inherit: a socket and both ends of a pipe,
  // none of them closed on exec, at numbers above and below the ones a run makes.
  int ends[2] = {-1, -1};
  ASSERT_EQ(::pipe(ends), 0);
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(socket, 0);
  const std::vector<int> ours = {ends[0], ends[1], socket, ::fcntl(socket, F_DUPFD, 200)};
  // ls lists the child's descriptors, and the one it reads the list through.
  const CommandResult r = run("ls", {"/dev/fd/"}, "input", Capture::kStdout);
  ASSERT_TRUE(r.status.has_value()) << r.status.error().message();
  std::set<int> open;
  std::istringstream listed(r.output);
  for (int fd = 0; listed >> fd;) {
    open.insert(fd);
  }
  for (const int fd : ours) {
    EXPECT_EQ(open.count(fd), 0U) << "the child holds descriptor " << fd << ": " << r.output;
    ::close(fd);
  }
  EXPECT_LE(open.size(), 4U) << r.output;
  EXPECT_TRUE(open.contains(0) && open.contains(1) && open.contains(2)) << r.output;
}

TEST(RunCommand, AChildHasTheDefaultActionForSIGPIPE) {
  // This process ignores SIGPIPE, and the child must not: yes, writing into a pipe whose reader
  // has gone, ends on the signal without a word rather than report the failed write.
  const CommandResult r = run("sh", {"-c", "yes | head -c 1 >/dev/null"});
  ASSERT_TRUE(r.status.has_value()) << r.status.error().message();
  EXPECT_EQ(r.output, "");
}

// The children of each of this process's threads (Linux lists them per thread), by the thread's
// name and id: "NAME (ID)".
std::map<std::string, std::set<std::string>> childrenByThread() {
  std::map<std::string, std::set<std::string>> children;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream names(task.path() / "children");
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    for (std::string pid; names >> pid;) {
      children[name + " (" + task.path().filename().string() + ")"].insert(pid);
    }
  }
  return children;
}

TEST(RunCommand, ChildrenAreStartedFromOneThreadWhicheverThreadAsks) {
  if (!std::filesystem::exists("/proc/self/task/" + std::to_string(::gettid()) + "/children")) {
    GTEST_SKIP() << "this system does not list children per thread";
  }
  // Four threads, each running an io_context of its own, ask at once; each child waits for the
  // test's word, so that all of them run together.
  testsupport::TempDir dir;
  const std::string go = dir.path() + "/go";
  constexpr int kAsking = 4;
  std::vector<CommandResult> results(kAsking);
  std::vector<std::thread> asking;
  asking.reserve(kAsking);
  for (int i = 0; i < kAsking; ++i) {
    asking.emplace_back([&, i] { results[i] = run("sh", {"-c", "while [ ! -e \"$0\" ]; do sleep 0.02; done", go}); });
  }
  std::map<std::string, std::set<std::string>> children;
  const auto count = [&] {
    std::size_t n = 0;
    for (const auto& [thread, pids] : children) {
      n += pids.size();
    }
    return n;
  };
  for (int i = 0; i < 500 && count() < kAsking; ++i) {
    std::this_thread::sleep_for(10ms);
    children = childrenByThread();
  }
  std::ofstream(go).put('\n');
  for (std::thread& thread : asking) {
    thread.join();
  }
  ASSERT_EQ(children.size(), 1U) << "children of several threads: " << testing::PrintToString(children);
  EXPECT_TRUE(children.begin()->first.starts_with("brelin-children (")) << children.begin()->first;
  EXPECT_EQ(children.begin()->second.size(), static_cast<std::size_t>(kAsking));
  for (const CommandResult& result : results) {
    EXPECT_TRUE(result.status.has_value()) << result.status.error().message();
  }
}

TEST(RunCommand, CanCaptureStandardErrorApart) {
  const CommandResult r =
      run("sh", {"-c", "echo out; echo err >&2; echo more; exit 1"}, {}, Capture::kStdoutAndStderrApart);
  EXPECT_EQ(r.status.error().message(), "exit status 1");
  EXPECT_EQ(r.output, "out\nmore\n");
  EXPECT_EQ(r.errors, "err\n");
}

// Whether a process still runs: gone, or a zombie nobody reaped yet, both count as ended.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pidText, name, state;
  return static_cast<bool>(stat >> pidText >> name >> state) && state != "Z";
}

TEST(RunCommand, KillsTheChildAndWhatItStartedAtTheLimit) {
  testsupport::TempDir dir;
  // The child starts a grandchild that would hold the output pipe open, notes both, and waits.
  const std::string script = "sleep 60 & echo $$ $! > '" + dir.file("pids") + "'; echo started; wait";
  const auto started = std::chrono::steady_clock::now();
  const CommandResult r = run("sh", {"-c", script}, {}, Capture::kStdoutAndStderr, 300ms);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.status.has_value());
  EXPECT_EQ(r.status.error().message(), "killed after 300ms without finishing");
  EXPECT_EQ(r.status.error().cause(), boost::system::errc::timed_out);
  EXPECT_EQ(r.output, "started\n");
  EXPECT_LT(took, 10s);
  std::istringstream pids([&] {
    std::ifstream in(dir.file("pids"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }());
  pid_t child = 0;
  pid_t grandchild = 0;
  ASSERT_TRUE(pids >> child >> grandchild);
  // The grandchild's new parent may take a moment to reap it.
  for (int i = 0; i < 100 && running(grandchild); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(running(child));
  EXPECT_FALSE(running(grandchild));
}

TEST(RunCommand, AChildWithinItsLimitEndsAsUsual) {
  const CommandResult r = run("sh", {"-c", "echo done; exit 3"}, {}, Capture::kStdoutAndStderr, 10s);
  EXPECT_EQ(r.status.error().message(), "exit status 3");
  EXPECT_EQ(r.output, "done\n");
}

TEST(RunCommand, LooksProgramsUpInAbsolutePathEntriesOnly) {
  testsupport::TempDir work;
  testsupport::TempDir bin;
  for (const std::string& dir : {work.path(), bin.path()}) {
    std::ofstream(dir + "/tool") << "#!/bin/sh\necho " << (dir == work.path() ? "relative" : "absolute") << "\n";
    std::filesystem::permissions(dir + "/tool", std::filesystem::perms::owner_all);
  }
  const testsupport::ScopedWorkingDirectory cwd(work.path());
  struct Case {
    std::string path;
    std::string want;  // the tool's answer, or the error
  };
  const Case cases[] = {
      {".:" + bin.path(), "absolute\n"},
      {":" + bin.path(), "absolute\n"},
      {"./:" + bin.path(), "absolute\n"},
      {"", R"(exec: "tool": executable file not found in $PATH)"},
      {".", R"(exec: "tool": executable file not found in $PATH)"},
      {bin.path() + "/", "absolute\n"},
  };
  for (const Case& c : cases) {
    const testsupport::ScopedEnv path("PATH", c.path);
    const CommandResult r = run("tool", {});
    EXPECT_EQ(r.status ? r.output : r.status.error().message(), c.want) << "PATH=" << c.path;
  }
  const testsupport::ScopedEnv path("PATH", bin.path());
  const CommandResult relative = run("./tool", {});
  EXPECT_EQ(relative.status.error().message(), R"(exec: "./tool": executable file not found in $PATH)");
  const CommandResult absolute = run(work.file("tool"), {});
  EXPECT_EQ(absolute.output, "relative\n");
}

}  // namespace
}  // namespace base
