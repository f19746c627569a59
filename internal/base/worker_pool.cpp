#include "base/worker_pool.hpp"

namespace base {

boost::asio::thread_pool& WorkerPool::pool() {
  std::call_once(started_, [this] { pool_ = std::make_unique<boost::asio::thread_pool>(threads_); });
  return *pool_;
}

}  // namespace base
