#include "printagent/printer/queues.hpp"

#include "printagent/printer/errors.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace printer {

namespace asio = boost::asio;

/// A job waiting for its turn; woken early by the job before it when the turn passes to it.
struct PrinterQueues::Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : wake(executor) {}
  asio::steady_timer wake;
  bool granted = false;  ///< guarded by the queues' mutex
};

PrinterQueues::Turn& PrinterQueues::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    if (queues_ != nullptr) {
      queues_->pass(key_);
    }
    queues_ = std::exchange(other.queues_, nullptr);
    key_ = std::move(other.key_);
  }
  return *this;
}

PrinterQueues::Turn::~Turn() {
  if (queues_ != nullptr) {
    queues_->pass(key_);
  }
}

void PrinterQueues::pass(const std::string& key) noexcept {
  // Called from destructors: a lock or a post that fails (no memory left) must not escape. The
  // next job then waits for its own deadline instead of being woken.
  try {
    std::shared_ptr<Waiter> next;
    {
      const std::lock_guard lock(mutex_);
      const auto found = queues_.find(key);
      if (found == queues_.end()) {
        return;
      }
      Queue& queue = found->second;
      if (queue.waiting.empty()) {
        if (--queue.running == 0) {
          queues_.erase(found);
        }
        return;
      }
      next = std::move(queue.waiting.front());
      queue.waiting.pop_front();
      next->granted = true;
    }
    // The waiter's timer belongs to its own executor.
    asio::post(next->wake.get_executor(), [next] { next->wake.cancel(); });
  } catch (...) {
  }
}

std::size_t PrinterQueues::jobs(const std::string& key) {
  const std::lock_guard lock(mutex_);
  const auto found = queues_.find(key);
  return found == queues_.end() ? 0 : found->second.waiting.size() + found->second.running;
}

asio::awaitable<base::Result<PrinterQueues::Turn>> PrinterQueues::waitTurn(std::string key,
                                                                           std::chrono::steady_clock::duration limit,
                                                                           std::size_t atOnce) {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  {
    const std::lock_guard lock(mutex_);
    Queue& queue = queues_[key];
    if (queue.running < atOnce) {
      ++queue.running;
      co_return Turn(this, std::move(key));
    }
    queue.waiting.push_back(waiter);
  }
  waiter->wake.expires_after(limit);
  (void)co_await waiter->wake.async_wait(asio::as_tuple(asio::use_awaitable));

  const std::lock_guard lock(mutex_);
  if (waiter->granted) {
    co_return Turn(this, std::move(key));
  }
  Queue& queue = queues_[key];
  const auto at = std::find(queue.waiting.begin(), queue.waiting.end(), waiter);
  const auto ahead = static_cast<std::size_t>(at - queue.waiting.begin()) + 1;
  queue.waiting.erase(at);
  co_return base::Error(fmt::format("printer busy: {} jobs ahead", ahead), make_error_code(Refusal::kBusy));
}

}  // namespace printer
