#include "httpcore/log_summary.hpp"

#include "base/log.hpp"
#include "base/strings.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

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

  asio::steady_timer timer;
  std::string what;
  std::chrono::milliseconds period;
  std::size_t verbatim;
  std::size_t verbatimLeft;
  std::size_t counted = 0;
  bool summarising = false;
  bool gone = false;
};

asio::awaitable<void> LogSummary::State::summarise(std::shared_ptr<State> state) {
  for (;;) {
    state->timer.expires_after(state->period);
    auto [ec] = co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (state->gone) {
      co_return;
    }
    if (state->counted == 0) {
      state->verbatimLeft = state->verbatim;
      state->summarising = false;
      co_return;
    }
    base::Logf("http: {} more {} in the last {}", state->counted, state->what, base::durationText(state->period));
    state->counted = 0;
  }
}

LogSummary::LogSummary(const asio::any_io_executor& executor, std::string what, std::chrono::milliseconds period,
                       std::size_t verbatim)
    : state_(std::make_shared<State>(executor, std::move(what), period, verbatim)) {}

LogSummary::~LogSummary() {
  state_->gone = true;
  // Cancelling a timer fails only when the system does; the summary then ends at its period.
  try {
    state_->timer.cancel();
  } catch (...) {
  }
}

void LogSummary::log(std::string_view line) {
  if (state_->verbatimLeft > 0) {
    --state_->verbatimLeft;
    base::Log(line);
  } else {
    ++state_->counted;
  }
  if (!state_->summarising) {
    state_->summarising = true;
    asio::co_spawn(state_->timer.get_executor(), State::summarise(state_), asio::detached);
  }
}

}  // namespace httpcore
