#include "httpcore/log_summary.hpp"

#include "base/log.hpp"
#include "base/strings.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <utility>

namespace httpcore {
namespace asio = boost::asio;

// Shared with the task that writes the summaries, which may outlive its owner by a moment.
struct LogSummary::State {
  State(const asio::any_io_executor& executor, std::string kind, std::chrono::milliseconds every, std::size_t first)
      : timer(executor), what(std::move(kind)), period(every), verbatim(first), verbatimLeft(first) {}

  // One summary line per period while lines keep being counted; a period without any ends it
  // and lets the next lines be logged as they are.
  static asio::awaitable<void> summarise(std::shared_ptr<State> state);

  asio::steady_timer timer;  // used on its executor only
  const std::string what;
  const std::chrono::milliseconds period;
  const std::size_t verbatim;
  std::mutex mutex;  // guards what follows: lines come from every io thread
  std::size_t verbatimLeft;
  std::size_t counted = 0;
  bool summarising = false;
  bool gone = false;
};

asio::awaitable<void> LogSummary::State::summarise(std::shared_ptr<State> state) {
  for (;;) {
    state->timer.expires_after(state->period);
    // A wait that was cancelled ends as one that ran out: what follows looks at the state.
    co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    std::size_t counted = 0;
    {
      const std::lock_guard lock(state->mutex);
      if (state->gone) {
        co_return;
      }
      if (state->counted == 0) {
        state->verbatimLeft = state->verbatim;
        state->summarising = false;
        co_return;
      }
      counted = std::exchange(state->counted, 0);
    }
    base::Logf("http: {} more {} in the last {}", counted, state->what, base::durationText(state->period));
  }
}

LogSummary::LogSummary(const asio::any_io_executor& executor, std::string what, std::chrono::milliseconds period,
                       std::size_t verbatim)
    : state_(std::make_shared<State>(executor, std::move(what), period, verbatim)) {}

LogSummary::~LogSummary() {
  {
    const std::lock_guard lock(state_->mutex);
    state_->gone = true;
  }
  // Cancelling a timer fails only when the system does; the summary then ends at its period.
  try {
    state_->timer.cancel();
  } catch (...) {
  }
}

void LogSummary::log(std::string_view line) {
  bool verbatim = false;
  bool start = false;
  {
    const std::lock_guard lock(state_->mutex);
    if (state_->verbatimLeft > 0) {
      --state_->verbatimLeft;
      verbatim = true;
    } else {
      ++state_->counted;
    }
    start = !std::exchange(state_->summarising, true);
  }
  if (verbatim) {
    base::Log(line);
  }
  if (start) {
    asio::co_spawn(state_->timer.get_executor(), State::summarise(state_), asio::detached);
  }
}

}  // namespace httpcore
