#include "base/worker_pool.hpp"

#if defined(__APPLE__)
#include <pthread.h>
#include <sys/qos.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace base {

namespace detail {

#if !defined(__APPLE__)
namespace {
// The nice value of a worker thread: the io threads (0) get the processor well ahead of it.
constexpr int kBackgroundNice = 10;
}  // namespace
#endif

void runInBackground() {
  thread_local const bool lowered = [] {
#if defined(__APPLE__)
    return ::pthread_set_qos_class_self_np(QOS_CLASS_UTILITY, 0) == 0;
#else
    // On Linux a nice value belongs to a thread. A failure leaves the thread as it was.
    return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kBackgroundNice) == 0;
#endif
  }();
  (void)lowered;
}

}  // namespace detail

boost::asio::thread_pool& WorkerPool::pool() {
  std::call_once(started_, [this] { pool_ = std::make_unique<boost::asio::thread_pool>(threads_); });
  return *pool_;
}

}  // namespace base
