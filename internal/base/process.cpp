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
#include <boost/asio/connect_pipe.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/asio/write.hpp>
#include <boost/process/v2/environment.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/stdio.hpp>
#include <fmt/format.h>

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

asio::awaitable<void> awaitExit(bp::process& child, boost::system::error_code& waitError) {
  auto [ec, code] = co_await child.async_wait(kUse);
  (void)code;
  waitError = ec;
}

// Puts the child into a process group of its own before it runs the program, so that the
// group (the program and whatever it started) can be ended together. The launcher returns only
// once the program runs, so the group exists by then.
struct OwnProcessGroup {
  boost::system::error_code on_exec_setup(bp::posix::default_launcher& /*launcher*/,
                                          const bp::filesystem::path& /*executable*/,
                                          const char* const* /*argv*/) const {
    if (::setpgid(0, 0) != 0) {
      return {errno, boost::system::system_category()};
    }
    return {};
  }
};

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

  boost::system::error_code ec;
  asio::readable_pipe outRead(executor);
  asio::writable_pipe outWrite(executor);
  asio::connect_pipe(outRead, outWrite, ec);
  asio::readable_pipe errRead(executor);
  asio::writable_pipe errWrite(executor);
  const bool apart = capture == Capture::kStdoutAndStderrApart;
  if (!ec && apart) {
    asio::connect_pipe(errRead, errWrite, ec);
  }
  if (ec) {
    co_return CommandResult{Error::FromCode(ec), {}, {}};
  }
  asio::writable_pipe inWrite(executor);

  // The child writes into our pipes; with merged capture standard error shares the first, so
  // the buffer keeps the order in which the child wrote.
  const int outFd = outWrite.native_handle();
  const int errFd = capture == Capture::kStdoutAndStderr ? outFd : apart ? errWrite.native_handle() : -1;
  // The child sees the program name as given, not the path it was found at, as a shell
  // would start it (its messages then read "lp: ...").
  std::vector<const char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(program.c_str());
  for (const std::string& arg : args) {
    argv.push_back(arg.c_str());
  }
  argv.push_back(nullptr);
  auto launch = [&](auto&& stdio) {
    return bp::default_process_launcher()(executor, ec, path, argv.data(), std::forward<decltype(stdio)>(stdio),
                                          OwnProcessGroup{});
  };
  bp::process child = [&] {
    if (input.empty()) {
      return errFd < 0 ? launch(bp::process_stdio{nullptr, outFd, nullptr})
                        : launch(bp::process_stdio{nullptr, outFd, errFd});
    }
    return errFd < 0 ? launch(bp::process_stdio{inWrite, outFd, nullptr})
                      : launch(bp::process_stdio{inWrite, outFd, errFd});
  }();
  // Our copies of the write ends must go, or the reads below never see end of file.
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
  auto run = feedInput(inWrite, input) && readToEnd(outRead, result.output) &&
             readToEnd(errRead, result.errors) && awaitExit(child, waitError);
  bool expired = false;
  if (limit) {
    asio::steady_timer timer(executor, *limit);
    co_await (thenStop(std::move(run), timer) && watchdog(timer, child.id(), expired));
  } else {
    co_await std::move(run);
  }
  if (expired) {
    result.status = Error(fmt::format("killed after {} without finishing", durationText(*limit)),
                          boost::system::errc::make_error_code(boost::system::errc::timed_out));
  } else if (waitError) {
    result.status = Error::FromCode(waitError);
  } else {
    result.status = exitStatus(child.native_exit_code());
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
