#pragma once

#include "base/error.hpp"
#include "printagent/printer/printer.hpp"
#include "support/fake_programs.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <string>
#include <string_view>
#include <vector>

/// Helpers shared by the printer package's tests.
namespace printer::test {

using ::testsupport::pathWithFirst;
using ::testsupport::readFile;
using ::testsupport::ScopedEnv;
using ::testsupport::TempDir;
using ::testsupport::writeScript;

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

/// Every port, for -allow-port or a dispatcher's extra ports: test printers listen on the
/// ports the system picks.
inline constexpr PortRange kEveryPort{1, 65535};

/// The dispatcher the printer tests share, with the default limits and every port allowed.
Dispatcher& dispatcher();

/// Prints through the shared dispatcher; success or the job's error.
boost::asio::awaitable<base::Status> print(const Config& cfg, std::string_view data);

/// Prints on a fresh io_context with the log captured, until the job's background tasks end.
LoggedPrint printLogged(const Config& cfg, std::string_view data);

/// Accepts one connection and reads from it until the peer closes it; gives what arrived.
boost::asio::awaitable<std::string> readOneConnection(boost::asio::ip::tcp::acceptor& acceptor);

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
