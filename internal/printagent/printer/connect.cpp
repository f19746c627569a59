#include "printagent/printer/connect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>
#include <optional>

namespace printer {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// The attempts of one connection race. The job may walk away at its deadline while attempts
// still run: they hold this state, not the job's frame.
struct Race {
  explicit Race(const asio::any_io_executor& executor) : wake(executor) {}

  std::vector<tcp::socket> sockets;
  asio::steady_timer wake;  ///< cancelled whenever an attempt ends
  std::optional<std::size_t> winner;
  std::size_t failed = 0;
  error_code lastError;
};

asio::awaitable<void> attempt(std::shared_ptr<Race> race, std::size_t index, tcp::endpoint endpoint) {
  auto [ec] = co_await race->sockets[index].async_connect(endpoint, kUse);
  if (!ec && !race->winner) {
    race->winner = index;
  } else {
    error_code ignored;
    race->sockets[index].close(ignored);
    if (ec) {
      ++race->failed;
      race->lastError = ec;
    }
  }
  race->wake.cancel();
}

}  // namespace

std::vector<tcp::endpoint> interleaveFamilies(const std::vector<tcp::endpoint>& endpoints) {
  if (endpoints.empty()) {
    return {};
  }
  const auto firstFamily = endpoints.front().protocol();
  std::vector<tcp::endpoint> first;
  std::vector<tcp::endpoint> other;
  for (const tcp::endpoint& endpoint : endpoints) {
    (endpoint.protocol() == firstFamily ? first : other).push_back(endpoint);
  }
  std::vector<tcp::endpoint> ordered;
  ordered.reserve(endpoints.size());
  for (std::size_t i = 0; i < std::max(first.size(), other.size()); ++i) {
    if (i < first.size()) {
      ordered.push_back(first[i]);
    }
    if (i < other.size()) {
      ordered.push_back(other[i]);
    }
  }
  return ordered;
}

asio::awaitable<base::Result<tcp::socket>> connectFirst(std::vector<tcp::endpoint> endpoints,
                                                        Clock::time_point deadline, Clock::duration delay) {
  const auto executor = co_await asio::this_coro::executor;
  const std::vector<tcp::endpoint> ordered = interleaveFamilies(endpoints);
  if (ordered.empty()) {
    co_return base::Error::FromCode(asio::error::host_not_found);
  }
  auto race = std::make_shared<Race>(executor);
  race->sockets.reserve(ordered.size());
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    race->sockets.emplace_back(executor);
  }

  std::size_t started = 0;
  Clock::time_point nextStart = Clock::now();
  for (;;) {
    if (race->winner) {
      const std::size_t won = *race->winner;
      for (std::size_t i = 0; i < race->sockets.size(); ++i) {
        if (i != won) {
          error_code ignored;
          race->sockets[i].close(ignored);
        }
      }
      co_return std::move(race->sockets[won]);
    }
    if (race->failed == ordered.size()) {
      co_return base::Error::FromCode(race->lastError);
    }
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      break;
    }
    // The next attempt starts when the delay has passed or every started one has failed.
    if (started < ordered.size() && (now >= nextStart || race->failed == started)) {
      error_code opened;
      race->sockets[started].open(ordered[started].protocol(), opened);
      if (!opened) {
        // The connect sets the mode anyway; set here, it also lets the job write what the socket
        // takes at once without an asynchronous operation.
        race->sockets[started].non_blocking(true, opened);
      }
      if (opened) {
        ++race->failed;
        race->lastError = opened;
      } else {
        asio::co_spawn(executor, attempt(race, started, ordered[started]), asio::detached);
      }
      ++started;
      nextStart = now + delay;
      continue;
    }
    race->wake.expires_at(started < ordered.size() ? std::min(nextStart, deadline) : deadline);
    co_await race->wake.async_wait(kUse);
  }
  for (tcp::socket& socket : race->sockets) {
    error_code ignored;
    socket.close(ignored);
  }
  co_return base::Error::FromCode(asio::error::timed_out);
}

}  // namespace printer
