#include "printagent/printer/resolver.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

namespace printer {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

/// One name lookup, shared by the job that waits for it and the thread that runs it. The job
/// may give up and go (its executor with it) while the lookup runs; the mutex makes the
/// hand-back and the giving-up exclusive.
struct Resolver::Lookup {
  std::string host;
  std::uint16_t port = 0;
  // Written by the lookup thread before the answer is handed back.
  error_code error;
  std::vector<tcp::endpoint> endpoints;

  std::mutex mutex;
  bool abandoned = false;                     ///< the job gave up
  bool finished = false;                      ///< the answer was handed back
  std::optional<asio::any_io_executor> home;  ///< the job's executor, until it gives up
  asio::steady_timer* settled = nullptr;      ///< the job's wait, until it gives up
};

/// The queue of lookups and the flag that lets the threads go; outlives the Resolver while a
/// thread still runs.
struct Resolver::Shared {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::shared_ptr<Lookup>> queue;
  bool stopping = false;
  std::size_t maxThreads = 0;  ///< threads that may run
  std::size_t started = 0;     ///< threads started so far
  std::size_t waiting = 0;     ///< threads waiting for a lookup
};

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// getaddrinfo's failures as the codes Asio's own resolver reports.
error_code lookupError(int status) {
  switch (status) {
    case EAI_AGAIN:
      return asio::error::host_not_found_try_again;
    case EAI_FAIL:
      return asio::error::no_recovery;
    case EAI_MEMORY:
      return asio::error::no_memory;
    case EAI_FAMILY:
      return asio::error::address_family_not_supported;
    case EAI_SYSTEM:
      return {errno, boost::system::system_category()};
    default:
      return asio::error::host_not_found;
  }
}

// Runs on a lookup thread: the system's resolver, blocking for as long as it takes.
void runLookup(Resolver::Lookup& lookup) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(lookup.host.c_str(), nullptr, &hints, &found);
  if (status != 0) {
    lookup.error = lookupError(status);
    return;
  }
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    tcp::endpoint endpoint;
    if (entry->ai_addrlen > endpoint.capacity()) {
      continue;
    }
    endpoint.resize(entry->ai_addrlen);
    std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
    endpoint.port(lookup.port);
    if (std::find(lookup.endpoints.begin(), lookup.endpoints.end(), endpoint) == lookup.endpoints.end()) {
      lookup.endpoints.push_back(endpoint);
    }
  }
  ::freeaddrinfo(found);
  if (lookup.endpoints.empty()) {
    lookup.error = asio::error::host_not_found;
  }
}

void lookupThread(const std::shared_ptr<Resolver::Shared>& shared) {
  for (;;) {
    std::shared_ptr<Resolver::Lookup> lookup;
    {
      std::unique_lock lock(shared->mutex);
      ++shared->waiting;
      shared->ready.wait(lock, [&] { return shared->stopping || !shared->queue.empty(); });
      --shared->waiting;
      if (shared->stopping) {
        return;
      }
      lookup = std::move(shared->queue.front());
      shared->queue.pop_front();
    }
    {
      const std::lock_guard lock(lookup->mutex);
      if (lookup->abandoned) {
        continue;
      }
    }
    runLookup(*lookup);
    const std::lock_guard lock(lookup->mutex);
    if (lookup->abandoned) {
      continue;
    }
    // The job's wait ends on its own executor, unless it gave up in the meantime. The hand-back
    // drops the lookup's copy of that executor while running on it: the job's io_context may
    // be gone by the time this thread lets go of the lookup, and the executor (a strand, say) must
    // not be destroyed after it.
    asio::post(*lookup->home, [lookup] {
      const std::lock_guard handBack(lookup->mutex);
      lookup->home.reset();
      if (!lookup->abandoned) {
        lookup->finished = true;
        lookup->settled->cancel();
        lookup->settled = nullptr;
      }
    });
  }
}

}  // namespace

Resolver::Resolver(std::size_t threads) : shared_(std::make_shared<Shared>()) {
  shared_->maxThreads = threads;
}

Resolver::~Resolver() {
  {
    const std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    shared_->queue.clear();
  }
  shared_->ready.notify_all();
}

asio::awaitable<base::Result<std::vector<tcp::endpoint>>> Resolver::resolve(
    std::string host, std::uint16_t port, std::chrono::steady_clock::time_point deadline) {
  error_code literal;
  const asio::ip::address address = asio::ip::make_address(host, literal);
  if (!literal) {
    co_return std::vector<tcp::endpoint>{tcp::endpoint(address, port)};
  }

  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer settled(executor);
  settled.expires_at(deadline);
  auto lookup = std::make_shared<Lookup>();
  lookup->host = std::move(host);
  lookup->port = port;
  lookup->home = executor;
  lookup->settled = &settled;
  {
    const std::lock_guard lock(shared_->mutex);
    shared_->queue.push_back(lookup);
    // A thread is started when no waiting one is left for this lookup, up to the limit: an
    // agent whose printers are all IP addresses never starts one.
    if (shared_->waiting < shared_->queue.size() && shared_->started < shared_->maxThreads) {
      ++shared_->started;
      std::thread(lookupThread, shared_).detach();
    }
  }
  shared_->ready.notify_one();
  co_await settled.async_wait(kUse);

  {
    const std::lock_guard lock(lookup->mutex);
    if (!lookup->finished) {
      // The thread, if it has the lookup already, finishes it and hands the answer to no one.
      lookup->abandoned = true;
      lookup->home.reset();
      lookup->settled = nullptr;
      co_return base::Error::FromCode(asio::error::timed_out);
    }
  }
  if (lookup->error) {
    co_return base::Error::FromCode(lookup->error);
  }
  co_return std::move(lookup->endpoints);
}

}  // namespace printer
