#pragma once

// The latest print jobs, kept in memory for the diagnostics view: where each went, how big it
// was and how it ended. Nothing of the printed data is kept.

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace printagent {

/// One finished print job.
struct JobRecord {
  std::chrono::system_clock::time_point started;  ///< when the request for it arrived
  std::string target;                             ///< "lan 192.168.1.50:9100", "usb Kitchen"
  std::size_t bytes = 0;                          ///< the bytes sent to the printer
  bool printed = false;                           ///< whether the job was answered as printed
  std::string outcome;                            ///< "printed", or the error it was answered with
  std::chrono::milliseconds duration{};           ///< from the request to the answer
};

/// The last kCapacity jobs. Jobs end on any io thread: the history takes a lock of its own, held
/// only to copy a record in or the list out.
class JobHistory {
 public:
  static constexpr std::size_t kCapacity = 50;

  /// Adds a finished job; the oldest is forgotten once kCapacity are kept.
  void record(JobRecord job);

  /// The kept jobs, newest first.
  [[nodiscard]] std::vector<JobRecord> newestFirst() const;

 private:
  mutable std::mutex mutex_;
  std::deque<JobRecord> jobs_;  // oldest first
};

}  // namespace printagent
