#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace base {

/// A few threads for work that would hold an io thread too long: calls that block, or a
/// computation over many megabytes. The threads start with the first piece of work (an agent
/// that never needs them never starts them) and run behind the io threads: the system gives
/// them the processor only when an io thread does not want it. The destruction waits for work
/// under way and drops work not yet started.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads) : threads_(threads) {}
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() = default;

  /// Runs `work` on a worker thread and resumes the calling coroutine on its own executor with
  /// what it returned (if anything), or with what it threw rethrown. The executor counts the work as
  /// outstanding meanwhile, so an io_context does not run out of work while it waits.
  template <class Work>
  boost::asio::awaitable<std::invoke_result_t<Work&>> run(Work work);

 private:
  boost::asio::thread_pool& pool();

  const std::size_t threads_;
  std::once_flag started_;
  std::unique_ptr<boost::asio::thread_pool> pool_;
};

namespace detail {

/// Lowers the calling thread's scheduling priority below that of the process's other threads,
/// once per thread.
void runInBackground();

/// What runs `work` on the pool and hands its outcome back on the caller's executor `home`.
template <class Home, class Work, class Outcome>
struct WorkerTrip {
  boost::asio::thread_pool& pool;
  Home home;
  Work work;

  template <class Handler>
  void operator()(Handler handler) {
    namespace asio = boost::asio;
    // What travels to the worker and back. The caller's executor is let go of on that executor
    // itself, never on the worker: when it is a strand, its last copy must not outlive the
    // io_context it belongs to, which may be gone by the time the worker lets go of this.
    struct Load {
      std::optional<Home> home;
      std::optional<Work> work;
      Handler handler;
      Outcome outcome;
    };
    auto load = std::make_shared<Load>(Load{std::move(home), std::move(work), std::move(handler), {}});
    asio::post(pool, [load] {
      runInBackground();
      try {
        if constexpr (std::is_void_v<std::invoke_result_t<Work&>>) {
          (*load->work)();
          load->outcome.template emplace<1>();
        } else {
          load->outcome.template emplace<1>((*load->work)());
        }
      } catch (...) {
        load->outcome.template emplace<2>(std::current_exception());
      }
      load->work.reset();
      asio::post(*load->home, [load] {
        load->home.reset();
        std::move(load->handler)(std::move(load->outcome));
      });
    });
  }
};

}  // namespace detail

template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> WorkerPool::run(Work work) {
  namespace asio = boost::asio;
  using Value = std::invoke_result_t<Work&>;
  // Work that returns nothing comes back as an empty value.
  using Stored = std::conditional_t<std::is_void_v<Value>, std::monostate, Value>;
  using Outcome = std::variant<std::monostate, Stored, std::exception_ptr>;
  auto home = asio::prefer(co_await asio::this_coro::executor, asio::execution::outstanding_work.tracked);
  detail::WorkerTrip<decltype(home), Work, Outcome> trip{pool(), std::move(home), std::move(work)};
  Outcome outcome =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(std::move(trip), asio::use_awaitable);
  if (auto* failure = std::get_if<std::exception_ptr>(&outcome)) {
    std::rethrow_exception(*failure);
  }
  if constexpr (!std::is_void_v<Value>) {
    co_return std::move(std::get<1>(outcome));
  }
}

}  // namespace base
