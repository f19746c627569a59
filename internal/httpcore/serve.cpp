#include "httpcore/serve.hpp"

#include "base/finish_before_exit.hpp"
#include "base/log.hpp"
#include "base/memory.hpp"
#include "base/thread_name.hpp"
#include "httpcore/connection_caps.hpp"
#include "httpcore/http1_session.hpp"
#include "httpcore/idle_memory.hpp"
#include "httpcore/listener.hpp"
#include "httpcore/log_summary.hpp"
#include "httpcore/response.hpp"
#include "httpcore/tls_acceptor.hpp"
#include "httpcore/tls_context.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sched.h>

#include <algorithm>
#include <csignal>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace httpcore {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// What one server shares between its connections, on every io thread.
struct Serving {
  IdleMemoryRelease idle;
  RequestGate gate{idle};
};

// Serving has ended (a stop signal, or accepting failed) and the process ends next. Tasks still
// suspended in the io_contexts (a request past the grace period, an idle keep-alive connection)
// refer to serving's state, which is gone by then: the io_contexts are kept undestroyed, so none
// of them is resumed or torn down against it. Kept reachable here, so that leak checkers do not
// count them.
std::vector<std::unique_ptr<asio::io_context>>* abandonedContexts = nullptr;
std::mutex abandoning;

void abandon(std::unique_ptr<asio::io_context> io) {
  const std::lock_guard lock(abandoning);
  if (abandonedContexts == nullptr) {
    abandonedContexts = new std::vector<std::unique_ptr<asio::io_context>>();
  }
  abandonedContexts->push_back(std::move(io));
}

// The service as the server runs it: its requests pass the server's gate, which counts those in
// flight, puts off giving freed memory back with each answer, and once the server is stopping
// answers new requests 503 and closes every connection after its answer.
Service served(const Service& service, const Limits& limits, Serving& serving) {
  Service run = service;
  run.gate = &serving.gate;
  run.policy.limits = limits;
  return run;
}

asio::awaitable<void> serveHTTP1(tcp::socket socket, const Service& service) {
  boost::beast::flat_buffer buffer;
  // The listener put the socket in non-blocking mode: answers are written at once when it
  // takes them (writeNow).
  co_await serveHTTP1(socket, buffer, service);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

// The cores this process may run on: those of its CPU affinity where the system keeps one (a
// process started with taskset, or in a container given some of the cores), else every core.
std::size_t usableCores() {
#if defined(__linux__)
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (::sched_getaffinity(0, sizeof cores, &cores) == 0) {
    return static_cast<std::size_t>(std::max(1, CPU_COUNT(&cores)));
  }
#endif
  return std::max(1U, std::thread::hardware_concurrency());
}

// After a stop signal: requests in flight get the grace period to finish, work that must not be
// cut short (a job being fed to lp) as long as it takes.
asio::awaitable<void> drain(const Serving& serving, std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  asio::steady_timer poll(co_await asio::this_coro::executor);
  while ((serving.gate.inFlight() > 0 && std::chrono::steady_clock::now() < deadline) ||
         base::FinishBeforeExit::pending() > 0) {
    poll.expires_after(std::chrono::milliseconds(20));
    co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (serving.gate.inFlight() == 0) {
    base::Log("http: stopped; every request finished");
  } else {
    base::Logf("http: stopped; {} requests unfinished after {}ms", serving.gate.inFlight(), grace.count());
  }
}

// Runs an io thread's io_context until it is stopped. A handler that throws (a fault) is
// logged and the thread goes on serving its other connections.
void runIoThread(asio::io_context& io) {
  base::nameThisThread("brelin-io");
  const auto work = asio::make_work_guard(io);
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      base::Logf("http: panic on an io thread: {}", base::ExceptionText(std::current_exception()));
    }
  }
}

// The io threads of one server beside the calling thread, each running an io_context of its own
// from the start of serving until stop(). New connections are placed on the calling thread's
// io_context and theirs in turn, and each lives where it was placed.
class IoThreads {
 public:
  IoThreads(asio::io_context& home, std::size_t count) : home_(home) {
    for (std::size_t i = 1; i < count; ++i) {
      contexts_.push_back(std::make_unique<asio::io_context>(1));
      // A timer makes the context's event queue now rather than with its first connection, so
      // that the descriptors serving holds are all open from its start.
      const asio::steady_timer open(*contexts_.back());
    }
    for (const auto& context : contexts_) {
      threads_.emplace_back([&io = *context] { runIoThread(io); });
    }
  }
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;
  ~IoThreads() { stop(); }

  // Runs `work` on every io thread, the calling thread's among them, each in its turn.
  void onEach(const std::function<void()>& work) {
    asio::post(home_, work);
    for (const auto& context : contexts_) {
      asio::post(*context, work);
    }
  }

  // Where the next connection lives. Called from the accepting thread only.
  asio::any_io_executor next() {
    const std::size_t turn = turn_++ % (contexts_.size() + 1);
    return turn == 0 ? home_.get_executor() : contexts_[turn - 1]->get_executor();
  }

  // Stops the io threads and waits for them to end; gives their io_contexts up (abandon).
  void stop() {
    for (const auto& context : contexts_) {
      context->stop();
    }
    for (std::thread& thread : threads_) {
      if (thread.joinable()) {
        thread.join();
      }
    }
    threads_.clear();
    for (auto& context : contexts_) {
      abandon(std::move(context));
    }
    contexts_.clear();
  }

 private:
  asio::io_context& home_;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<std::thread> threads_;
  std::size_t turn_ = 0;
};

// Accepts on the listener until accepting fails or a stop signal comes, each connection served
// by its own task, on one of the io threads, within the connection caps; one over a cap is
// closed at once. The calling thread accepts and serves its share of the connections. The end of a
// connection puts off giving freed memory back; an exception that escaped its task is logged as
// a panic; the connection's task is given the peer's "ip:port". Stopped by SIGTERM or SIGINT, it
// gives no error once the requests in flight are done; the signals are caught from before the
// listener listens, so a stop that comes as soon as the port takes connections is not lost to
// the default action.
base::Status serve(asio::io_context& io, tcp::acceptor& acceptor, asio::signal_set& signals, const Service& service,
                   const std::function<asio::awaitable<void>(tcp::socket, const Service&, const std::string& peer)>&
                       connection) {
  const OpenFilesFit fit = fitToOpenFiles(service.policy.limits, ioThreadCount(service.policy));
  const Limits& limits = fit.limits;
  Serving serving;
  const Service run = served(service, limits, serving);
  ConnectionCaps caps(limits);
  LogSummary refused(io.get_executor(), "connections closed over the caps", service.policy.logSummary);

  signals.async_wait([&](const boost::system::error_code& ec, int signal) {
    if (ec) {
      return;
    }
    serving.gate.stop();
    base::Logf("http: {}: no longer accepting; {} requests in flight", signal == SIGTERM ? "SIGTERM" : "SIGINT",
               serving.gate.inFlight());
    boost::system::error_code ignored;
    acceptor.close(ignored);
  });

  const auto onConnection = [&](tcp::socket socket, const tcp::endpoint& from) {
    boost::system::error_code ec;
    const asio::ip::address address = from.address();
    if (const std::string over = caps.admit(address); !over.empty()) {
      // Accepted and closed at once, so the listen queue never fills and other peers get in.
      refused.log(fmt::format("http: connection from {} closed: {}", address.to_string(), over));
      socket.close(ec);
      return;
    }
    std::string peer = peerName(from);
    const asio::any_io_executor home = socket.get_executor();
    asio::awaitable<void> task = connection(std::move(socket), run, peer);
    asio::co_spawn(home, std::move(task),
                   [&serving, &caps, address, panic = logPanic(std::move(peer))](const std::exception_ptr& failure) {
                     caps.release(address);
                     serving.idle.Touch();
                     panic(failure);
                   });
  };
  // Made last, so that the other io threads have stopped before what they use goes.
  IoThreads threads(io, fit.ioThreads);
  // Each io thread's heap keeps what its connections freed at its top, which only that thread's
  // own frees give back: once serving is quiet, each gives it back there.
  serving.idle.Start(io.get_executor(), [&threads] {
    threads.onEach(base::releaseThisThreadsHeapTop);
    base::ReleaseFreeMemory();
  });
  const auto task = [&]() -> asio::awaitable<base::Status> {
    base::Status status =
        co_await acceptLoop(acceptor, onConnection, service.policy.logSummary, [&threads] { return threads.next(); });
    signals.cancel();
    if (status && serving.gate.stopping()) {
      co_await drain(serving, service.policy.stopGrace);
    }
    co_return status;
  };
  base::Status status = runToCompletion(io, task());
  threads.stop();
  return status;
}

}  // namespace

std::size_t ioThreadCount(const Policy& policy) {
  if (policy.ioThreads > 0) {
    return policy.ioThreads;
  }
  return std::min(usableCores(), kMostIoThreads);
}

Listening::Listening() = default;
Listening::~Listening() = default;

base::Result<Listening> listenOn(const std::string& address) {
  Listening listening;
  listening.io_ = std::make_unique<asio::io_context>(1);
  listening.signals_ = std::make_unique<asio::signal_set>(*listening.io_, SIGTERM, SIGINT);
  ASSIGN_OR_RETURN(tcp::acceptor acceptor, listenTCP(*listening.io_, address));
  listening.acceptor_ = std::make_unique<tcp::acceptor>(std::move(acceptor));
  return listening;
}

base::Status serveHTTP(Listening listening, const Service& service) {
  base::Status status =
      serve(*listening.io_, *listening.acceptor_, *listening.signals_, service,
            [](tcp::socket socket, const Service& served, const std::string&) {
              return serveHTTP1(std::move(socket), served);
            });
  listening.acceptor_.reset();
  listening.signals_.reset();
  abandon(std::move(listening.io_));
  return status;
}

base::Status ListenAndServe(const std::string& address, const Service& service) {
  ASSIGN_OR_RETURN(Listening listening, listenOn(address));
  return serveHTTP(std::move(listening), service);
}

base::Result<std::shared_ptr<asio::ssl::context>> loadHTTPSContext(const std::string& certFile,
                                                                  const std::string& keyFile) {
  ASSIGN_OR_RETURN(auto context, NewServerTLSContext(certFile, keyFile, {"h2", "http/1.1"}));
  return std::make_shared<asio::ssl::context>(std::move(context));
}

base::Result<std::shared_ptr<asio::ssl::context>> loadHTTPSContext(X509* leaf, std::span<X509* const> chain,
                                                                  EVP_PKEY* key) {
  ASSIGN_OR_RETURN(auto context, NewServerTLSContext(leaf, chain, key, {"h2", "http/1.1"}));
  return std::make_shared<asio::ssl::context>(std::move(context));
}

base::Status serveHTTPS(Listening listening, TLSContextSource contexts, const Service& service) {
  base::Status status = [&] {
    LogSummary handshakeErrors(listening.io_->get_executor(), "TLS handshake errors", service.policy.logSummary);
    return serve(*listening.io_, *listening.acceptor_, *listening.signals_, service,
                 [&contexts, &handshakeErrors](tcp::socket socket, const Service& served, const std::string& peer) {
                   return serveTLS(std::move(socket), contexts(), served, handshakeErrors, peer);
                 });
  }();
  listening.acceptor_.reset();
  listening.signals_.reset();
  abandon(std::move(listening.io_));
  return status;
}

base::Status ListenAndServeTLS(const std::string& address, TLSContextSource contexts, const Service& service) {
  ASSIGN_OR_RETURN(Listening listening, listenOn(address));
  return serveHTTPS(std::move(listening), std::move(contexts), service);
}

}  // namespace httpcore
