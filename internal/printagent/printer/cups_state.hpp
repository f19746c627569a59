#pragma once

#include "base/error.hpp"
#include "base/worker_pool.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace printer {

/// A CUPS queue's state as the scheduler reports it.
struct QueueState {
  std::string state;                 ///< printer-state: "idle", "processing" or "stopped"
  std::vector<std::string> reasons;  ///< printer-state-reasons as given ("none" when there are none)
};

/// A CUPS job's state and the state of the queue it was sent to.
struct JobState {
  std::string job;                   ///< the request id, "QUEUE-N"
  std::string state;                 ///< "pending", "held", "processing", "stopped", "canceled", "aborted", "completed"
  std::vector<std::string> reasons;  ///< job-state-reasons as given
  std::string printer;               ///< the queue's name
  QueueState queue;
};

/// A USB printer's readiness in the terms the page also gets for a network printer, read from
/// its CUPS queue.
struct PrinterStatus {
  bool online = false;     ///< the queue is not stopped and the printer reports no offline state
  std::string paper;       ///< "ok", "near_end" (media-low) or "out" (media-empty, media-needed)
  bool coverOpen = false;  ///< cover-open or door-open is among the reasons
  bool error = false;      ///< a reason of severity error is present
  QueueState queue;
};

/// Questions to the CUPS scheduler through libcups about jobs and queues. libcups's calls block
/// on the scheduler, so they run on a worker thread of this object's own and each answer
/// resumes the asking coroutine on its executor: no io thread ever waits on CUPS. Made once, by
/// the printer dispatcher; the worker starts with the first question (an agent that never
/// prints over USB never starts it), and the destruction waits for a question under way.
class CupsState {
 public:
  CupsState() = default;
  CupsState(const CupsState&) = delete;
  CupsState& operator=(const CupsState&) = delete;

  /// The state of the job a request id names ("Kitchen_USB-12", as lp printed it) and of its
  /// queue. An id that names no job of that queue fails with the cause
  /// errc::no_such_file_or_directory.
  boost::asio::awaitable<base::Result<JobState>> job(std::string id);

  /// The state of the named CUPS queue. An unknown queue fails with the cause
  /// errc::no_such_file_or_directory.
  boost::asio::awaitable<base::Result<QueueState>> queue(std::string name);

 private:
  base::WorkerPool worker_{1};
};

/// What a queue's state and reasons mean for the page: online, paper, cover and error.
PrinterStatus summarizeQueue(QueueState queue);

/// The queue and the job number of a request id: the text before the last "-" and the
/// positive number after it. False when the id has no such form.
bool splitJobId(std::string_view id, std::string& queue, int& number);

}  // namespace printer
