/*
 * Keeps a bounded list of finished jobs behind one mutex: the oldest leaves at the front, readers
 * get a reversed copy.
 */
#include "printagent/job_history.hpp"

#include <utility>

namespace printagent {

void JobHistory::record(JobRecord job) {
  std::lock_guard lock(mutex_);
  if (jobs_.size() == kCapacity) {
    jobs_.pop_front();
  }
  jobs_.push_back(std::move(job));
}

std::vector<JobRecord> JobHistory::newestFirst() const {
  std::lock_guard lock(mutex_);
  return {jobs_.rbegin(), jobs_.rend()};
}

}  // namespace printagent
