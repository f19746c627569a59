#include "base/process.hpp"

#include "base/quote.hpp"

// Boost.Process 1.81 uses these without including them.
#include <boost/io/quoted.hpp>
#include <boost/optional.hpp>
#include <boost/type_traits.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect_pipe.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/asio/write.hpp>
#include <boost/process/v2/environment.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/stdio.hpp>
#include <fmt/format.h>

#include <csignal>
#include <mutex>

#include <sys/wait.h>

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

asio::awaitable<void> feedInput(asio::writable_pipe& pipe, const std::string& input) {
  if (pipe.is_open()) {
    // A child that stops reading early ends the write with EPIPE; its exit status tells more.
    co_await asio::async_write(pipe, asio::buffer(input), kUse);
    boost::system::error_code ignored;
    pipe.close(ignored);
  }
}

asio::awaitable<void> readToEnd(asio::readable_pipe& pipe, std::string& output) {
  auto [ec, n] = co_await asio::async_read(pipe, asio::dynamic_buffer(output), kUse);
  (void)ec;  // End of file is the normal end; any other error also ends the capture.
  (void)n;
}

asio::awaitable<void> awaitExit(bp::process& child, boost::system::error_code& waitError) {
  auto [ec, code] = co_await child.async_wait(kUse);
  (void)code;
  waitError = ec;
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

}  // namespace

asio::awaitable<CommandResult> RunCommand(std::string program, std::vector<std::string> args,
                                          std::string input, Capture capture) {
  ignoreSigpipeOnce();
  auto executor = co_await asio::this_coro::executor;

  const auto path = bp::environment::find_executable(program);
  if (path.empty()) {
    co_return CommandResult{
        Error(fmt::format("exec: {}: executable file not found in $PATH", Quote(program)),
              boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory)),
        {}};
  }

  asio::readable_pipe outRead(executor);
  asio::writable_pipe outWrite(executor);
  boost::system::error_code ec;
  asio::connect_pipe(outRead, outWrite, ec);
  if (ec) {
    co_return CommandResult{Error::FromCode(ec), {}};
  }
  asio::writable_pipe inWrite(executor);

  // The child writes into our pipe; with merged capture standard error shares it, so the
  // buffer keeps the order in which the child wrote.
  const int outFd = outWrite.native_handle();
  const bool merged = capture == Capture::kStdoutAndStderr;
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
    return bp::default_process_launcher()(executor, ec, path, argv.data(), std::forward<decltype(stdio)>(stdio));
  };
  bp::process child = input.empty()
      ? (merged ? launch(bp::process_stdio{nullptr, outFd, outFd})
                : launch(bp::process_stdio{nullptr, outFd, nullptr}))
      : (merged ? launch(bp::process_stdio{inWrite, outFd, outFd})
                : launch(bp::process_stdio{inWrite, outFd, nullptr}));
  // Our copy of the write end must go, or the read below never sees end of file.
  outWrite.close();
  if (ec) {
    inWrite.close();
    co_return CommandResult{Error::FromCode(ec).Wrap(fmt::format("fork/exec {}", path.string())), {}};
  }

  std::string output;
  boost::system::error_code waitError;
  co_await (feedInput(inWrite, input) && readToEnd(outRead, output) && awaitExit(child, waitError));
  if (waitError) {
    co_return CommandResult{Error::FromCode(waitError), std::move(output)};
  }
  co_return CommandResult{exitStatus(child.native_exit_code()), std::move(output)};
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
