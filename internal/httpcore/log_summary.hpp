#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace httpcore {

/// Log lines of one kind that a peer can cause at will (failed TLS handshakes, refused
/// connections), kept from filling the disk: the first few go to the process log as they are,
/// the rest are counted and logged as one line per period while they keep coming. After a
/// whole period without one, the next are logged as they are again. Lines may come from any
/// thread; the summaries are written from the executor given, on which the owner also ends it.
class LogSummary {
 public:
  /// `what` names the kind in the summary line: "http: 4231 more WHAT in the last 60s".
  LogSummary(const boost::asio::any_io_executor& executor, std::string what,
             std::chrono::milliseconds period = std::chrono::minutes(1), std::size_t verbatim = 5);
  ~LogSummary();
  LogSummary(const LogSummary&) = delete;
  LogSummary& operator=(const LogSummary&) = delete;

  /// Logs the line, or counts it for the next summary.
  void log(std::string_view line);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace httpcore
