#include "base/process.hpp"

#include "base/finish_before_exit.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "base/thread_name.hpp"

// Boost.Process 1.81 uses these without including them.
#include <boost/io/quoted.hpp>
#include <boost/optional.hpp>
#include <boost/type_traits.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/asio/write.hpp>
#include <boost/process/v2/process.hpp>
#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <crt_externs.h>
#endif

namespace base {
namespace asio = boost::asio;
namespace bp = boost::process::v2;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// A child that exits before it has read its input must not kill the agent with SIGPIPE;
// the failed write is reported as an ordinary error instead.
void ignoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

asio::awaitable<void> feedInput(asio::writable_pipe& pipe, std::string_view input) {
  if (pipe.is_open()) {
    // A stopping agent feeds the input to the end: the child must not act on half of it.
    const FinishBeforeExit whole;
    // A child that stops reading early ends the write with EPIPE; its exit status tells more.
    co_await asio::async_write(pipe, asio::buffer(input), kUse);
    boost::system::error_code ignored;
    pipe.close(ignored);
  }
}

asio::awaitable<void> readToEnd(asio::readable_pipe& pipe, std::string& output) {
  if (!pipe.is_open()) {
    co_return;  // a stream that is not captured
  }
  auto [ec, n] = co_await asio::async_read(pipe, asio::dynamic_buffer(output), kUse);
  (void)ec;  // End of file is the normal end; any other error also ends the capture.
  (void)n;
}

// Waits for the child's end and takes its wait status, never blocking the one thread that looks
// after every child. On Linux the child's pidfd turns readable once it has exited, and each
// wake-up asks with WNOHANG: one that finds the child still running waits again. Boost.Process's
// own wait blocks in waitpid after the pidfd's wake-up, and under load that wake-up was seen to
// come while the child still ran: the thread then stopped feeding every other child, one of
// which was the child waited for, still reading its input.
#if defined(__linux__)
asio::awaitable<void> awaitExit(pid_t pid, int& status, boost::system::error_code& waitError) {
  auto executor = co_await asio::this_coro::executor;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  std::optional<asio::posix::stream_descriptor> exited;
  if (fd >= 0) {
    exited.emplace(executor, fd);
  }
  asio::steady_timer poll(executor);
  for (;;) {
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) {
      co_return;
    }
    if (ended < 0 && errno != EINTR) {
      waitError = boost::system::error_code(errno, boost::system::system_category());
      co_return;
    }
    if (ended < 0) {
      continue;
    }
    if (exited) {
      auto [ec] = co_await exited->async_wait(asio::posix::descriptor_base::wait_read, kUse);
      if (ec) {
        waitError = ec;
        co_return;
      }
    } else {
      // A kernel without pidfds (before 5.3) is asked again every few milliseconds.
      poll.expires_after(std::chrono::milliseconds(5));
      co_await poll.async_wait(kUse);
    }
  }
}
#else
asio::awaitable<void> awaitExit(pid_t pid, int& status, boost::system::error_code& waitError) {
  // Boost.Process waits with WNOHANG on each SIGCHLD here.
  bp::process child(co_await asio::this_coro::executor, pid);
  auto [ec, code] = co_await child.async_wait(kUse);
  (void)code;
  waitError = ec;
  status = child.native_exit_code();
}
#endif

// The agent's environment, which children get.
char** environment() {
#if defined(__APPLE__)
  return *::_NSGetEnviron();
#else
  return environ;
#endif
}

// The pipe's two ends, each closed on exec: no child gets them but as a standard stream it is
// handed.
boost::system::error_code makePipe(asio::readable_pipe& read, asio::writable_pipe& write) {
  int ends[2] = {-1, -1};
#if defined(__linux__)
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return {errno, boost::system::system_category()};
  }
#else
  if (::pipe(ends) != 0) {
    return {errno, boost::system::system_category()};
  }
  for (const int end : ends) {
    ::fcntl(end, F_SETFD, FD_CLOEXEC);
  }
#endif
  boost::system::error_code ec;
  read.assign(ends[0], ec);
  if (ec) {
    ::close(ends[0]);
    ::close(ends[1]);
    return ec;
  }
  write.assign(ends[1], ec);
  if (ec) {
    ::close(ends[1]);
  }
  return ec;
}

// Starts the program with the descriptors given as its standard input, output and error (-1
// for /dev/null), in a process group of its own, with the default action for SIGPIPE (which the
// agent ignores) and no signal blocked. It gets no other descriptor of the agent's: not the
// listener, not a client's connection, not another child's pipe, whether or not they are closed
// on exec. (Boost.Process 1.81's launchers close only the descriptors above the one they make
// for themselves: their list of descriptors to keep is walked comparing each entry with itself.)
// posix_spawn also copies no page tables of a large process and runs no fork handlers.
boost::system::error_code spawnChild(const std::string& path, const char* const* argv, const std::array<int, 3>& streams,
                                     pid_t& pid) {
  const auto failed = [](int code) { return boost::system::error_code(code, boost::system::system_category()); };
  posix_spawn_file_actions_t actions;
  if (const int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) {
    return failed(rc);
  }
  posix_spawnattr_t attributes;
  if (const int rc = ::posix_spawnattr_init(&attributes); rc != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return failed(rc);
  }
  int rc = 0;
  for (int target = 0; target < 3 && rc == 0; ++target) {
    const int source = streams.at(static_cast<std::size_t>(target));
    rc = source >= 0 ? ::posix_spawn_file_actions_adddup2(&actions, source, target)
                     : ::posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                                          target == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
  // Every descriptor but the three above is closed in the child.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#elif defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
  if (rc == 0) {
    rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  }
#endif
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (rc == 0) {
    rc = ::posix_spawnattr_setflags(&attributes, flags);
  }
  if (rc == 0) {
    rc = ::posix_spawnattr_setpgroup(&attributes, 0);
  }
  if (rc == 0) {
    rc = ::posix_spawnattr_setsigmask(&attributes, &none);
  }
  if (rc == 0) {
    rc = ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  }
  if (rc == 0) {
    rc = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, const_cast<char* const*>(argv), environment());
  }
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? boost::system::error_code() : failed(rc);
}

// Ends the child's process group when the limit passes before the run is over.
asio::awaitable<void> watchdog(asio::steady_timer& timer, pid_t group, bool& expired) {
  auto [ec] = co_await timer.async_wait(kUse);
  if (!ec) {
    expired = true;
    ::kill(-group, SIGKILL);
  }
}

// Feeding, reading and the wait, then the watchdog's timer stopped.
template <class Run>
asio::awaitable<void> thenStop(Run run, asio::steady_timer& timer) {
  co_await std::move(run);
  timer.cancel();
}

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program's path: a name is looked up in the absolute entries of PATH only, so that an
// entry such as "." or an empty one never runs a program from the working directory; a name
// with a slash is taken as it is when absolute.
std::string findProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    return program.starts_with('/') && isExecutableFile(program) ? program : std::string();
  }
  const char* path = std::getenv("PATH");
  std::string_view rest = path == nullptr ? std::string_view() : std::string_view(path);
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
    if (!dir.starts_with('/')) {
      continue;
    }
    std::string candidate(dir);
    if (!candidate.ends_with('/')) {
      candidate.push_back('/');
    }
    candidate += program;
    if (isExecutableFile(candidate)) {
      return candidate;
    }
  }
  return {};
}

Status exitStatus(int native) {
  if (WIFEXITED(native)) {
    const int code = WEXITSTATUS(native);
    if (code == 0) {
      return {};
    }
    return Error(fmt::format("exit status {}", code));
  }
  if (WIFSIGNALED(native)) {
    return Error(fmt::format("signal: {}", ::strsignal(WTERMSIG(native))));
  }
  return Error(fmt::format("exit status {}", native));
}

// Runs the program on the calling coroutine's executor, as RunCommand describes.
asio::awaitable<CommandResult> runHere(std::string program, std::vector<std::string> args, std::string_view input,
                                       Capture capture, std::optional<std::chrono::milliseconds> limit) {
  auto executor = co_await asio::this_coro::executor;

  const std::string path = findProgram(program);
  if (path.empty()) {
    co_return CommandResult{
        Error(fmt::format("exec: {}: executable file not found in $PATH", Quote(program)),
              boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory)),
        {}, {}};
  }

  asio::readable_pipe outRead(executor);
  asio::writable_pipe outWrite(executor);
  boost::system::error_code ec = makePipe(outRead, outWrite);
  asio::readable_pipe errRead(executor);
  asio::writable_pipe errWrite(executor);
  const bool apart = capture == Capture::kStdoutAndStderrApart;
  if (!ec && apart) {
    ec = makePipe(errRead, errWrite);
  }
  asio::readable_pipe inRead(executor);
  asio::writable_pipe inWrite(executor);
  if (!ec && !input.empty()) {
    ec = makePipe(inRead, inWrite);
  }
  if (ec) {
    co_return CommandResult{Error::FromCode(ec), {}, {}};
  }

  // The child writes into our pipes; with merged capture standard error shares the first, so
  // the buffer keeps the order in which the child wrote.
  const int outFd = outWrite.native_handle();
  const int errFd = capture == Capture::kStdoutAndStderr ? outFd : apart ? errWrite.native_handle() : -1;
  const int inFd = input.empty() ? -1 : inRead.native_handle();
  // The child sees the program name as given, not the path it was found at, as a shell
  // would start it (its messages then read "lp: ...").
  std::vector<const char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(program.c_str());
  for (const std::string& arg : args) {
    argv.push_back(arg.c_str());
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  ec = spawnChild(path, argv.data(), {inFd, outFd, errFd}, pid);
  // Our copies of the child's ends must go, or the reads below never see end of file.
  inRead.close();
  outWrite.close();
  if (apart) {
    errWrite.close();
  }
  if (ec) {
    inWrite.close();
    co_return CommandResult{Error::FromCode(ec).Wrap(fmt::format("fork/exec {}", path)), {}, {}};
  }
  CommandResult result;
  boost::system::error_code waitError;
  int waitStatus = 0;
  auto run = feedInput(inWrite, input) && readToEnd(outRead, result.output) &&
             readToEnd(errRead, result.errors) && awaitExit(pid, waitStatus, waitError);
  bool expired = false;
  if (limit) {
    asio::steady_timer timer(executor, *limit);
    co_await (thenStop(std::move(run), timer) && watchdog(timer, pid, expired));
  } else {
    co_await std::move(run);
  }
  if (expired) {
    result.status = Error(fmt::format("killed after {} without finishing", durationText(*limit)),
                          boost::system::errc::make_error_code(boost::system::errc::timed_out));
  } else if (waitError) {
    result.status = Error::FromCode(waitError);
  } else {
    result.status = exitStatus(waitStatus);
  }
  co_return result;
}

// The one thread that starts the agent's children and looks after them. Children are forked
// from no other thread: a fork copies only the forking thread, and the child then re-creates
// that thread's event loop, which must not be in another thread's hands at that moment (io
// threads hand each other work and sockets); Boost.Process's launcher is also not safe to use
// from several threads at once. Started with the first child; it lives as long as the process
// (kept reachable, so that leak checkers do not count it).
asio::io_context* childrenContext() {
  static asio::io_context* const io = [] {
    auto* context = new asio::io_context(1);
    std::thread([context] {
      nameThisThread("brelin-children");
      const auto work = asio::make_work_guard(*context);
      context->run();
    }).detach();
    return context;
  }();
  return io;
}

}  // namespace

asio::awaitable<CommandResult> RunCommand(std::string program, std::vector<std::string> args,
                                          std::string_view input, Capture capture,
                                          std::optional<std::chrono::milliseconds> limit) {
  ignoreSigpipeOnce();
  // The caller resumes on its own executor once the run has ended there.
  co_return co_await asio::co_spawn(*childrenContext(),
                                    runHere(std::move(program), std::move(args), input, capture, limit),
                                    asio::use_awaitable);
}

CommandResult RunCommandSync(std::string program, std::vector<std::string> args) {
  asio::io_context io;
  CommandResult result;
  asio::co_spawn(io, RunCommand(program, std::move(args), {}, Capture::kStdoutAndStderr),
                 [&](const std::exception_ptr& failure, CommandResult finished) {
                   if (failure) {
                     result.status = Error(program + ": " + ExceptionText(failure));
                   } else {
                     result = std::move(finished);
                   }
                 });
  io.run();
  return result;
}

}  // namespace base
