#pragma once

#include "base/error.hpp"
#include "printagent/printer/printer.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// Helpers shared by the printer package's tests.
namespace printer::test {

/// A fresh directory, removed with its contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

/// Writes an executable /bin/sh script with the given body.
void writeScript(const std::string& path, std::string_view body);

/// The whole content of a file; empty when it cannot be read.
std::string readFile(const std::string& path);

/// Sets an environment variable (or removes it, given no value) and restores the old state.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

/// The search path with a directory put first.
std::string pathWithFirst(const std::string& dir);

/// Sends what the process writes to standard error (the agent's log) to a file while it lives.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  /// The log messages written so far, without their date and time; a message that spans
  /// several lines stays one element.
  [[nodiscard]] std::vector<std::string> messages() const;

 private:
  int saved_ = -1;
  int file_ = -1;
};

/// What a job gave its caller, what the log held when Print returned, and what it held once
/// every background task of the job was done.
struct LoggedPrint {
  base::Result<Delivery> status;
  std::vector<std::string> logAtReturn;
  std::vector<std::string> log;
};

/// The dispatcher the printer tests share, with the default limits.
Dispatcher& dispatcher();

/// Prints through the shared dispatcher; success or the job's error.
boost::asio::awaitable<base::Status> print(const Config& cfg, std::string_view data);

/// Prints on a fresh io_context with the log captured, until the job's background tasks end.
LoggedPrint printLogged(const Config& cfg, std::string_view data);

/// Accepts one connection and reads from it until the peer closes it; gives what arrived.
boost::asio::awaitable<std::string> readOneConnection(boost::asio::ip::tcp::acceptor& acceptor);

/// A port on 127.0.0.1 that nothing listens on: bound to find a free one, then released.
unsigned short closedPort();

/// Runs a task on a fresh io_context until every piece of work is done, background tasks
/// included, and gives the task's result.
template <class T>
T runToEnd(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return result.get();
}

}  // namespace printer::test
