#pragma once

#include "base/error.hpp"
#include "httpcore/service.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace httpcore {

/// Gives the TLS context for one new connection. It is asked once per accepted connection, on
/// the accepting thread: it must be quick and safe to call from any thread while its owner replaces
/// what it gives. A connection keeps the context it got until it ends.
using TLSContextSource = std::function<std::shared_ptr<boost::asio::ssl::context>()>;

/// A port that listens and is not served yet: its io_context, the listener, and SIGTERM and
/// SIGINT, caught from the moment it listens (a stop that comes before serving starts is
/// answered once it does). Peers that connect meanwhile wait in the listen queue.
class Listening {
 public:
  Listening(Listening&&) noexcept = default;
  Listening& operator=(Listening&&) noexcept = default;
  ~Listening();

 private:
  Listening();
  friend base::Result<Listening> listenOn(const std::string& address);
  friend base::Status serveHTTP(Listening listening, const Service& service);
  friend base::Status serveHTTPS(Listening listening, TLSContextSource contexts, const Service& service);

  std::unique_ptr<boost::asio::io_context> io_;
  std::unique_ptr<boost::asio::signal_set> signals_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
};

/// The io threads a server runs unless its policy says (Policy::ioThreads): one per core that
/// the process may run on (its CPU affinity, where the system keeps one), up to this many. A
/// shop's pages ask little of the agent, and each io thread keeps memory of its own after a busy
/// stretch (its heap and its allocator caches) that more threads would multiply.
inline constexpr std::size_t kMostIoThreads = 4;

/// The io threads a server with the policy serves on, the calling thread included.
[[nodiscard]] std::size_t ioThreadCount(const Policy& policy);

/// Listens on TCP at "host:port" (listenTCP's failures), for serveHTTP or serveHTTPS to serve
/// later: a process can take its port first and do its slower start-up work while peers queue.
[[nodiscard]] base::Result<Listening> listenOn(const std::string& address);

/// Serves HTTP/1.x on a listening port (listenOn) as ListenAndServe does.
[[nodiscard]] base::Status serveHTTP(Listening listening, const Service& service);

/// Listens on plain TCP at "host:port" and serves HTTP/1.x with the service until serving
/// fails, and returns that failure; or until SIGTERM or SIGINT, and then returns no error once
/// the requests in flight have finished (Policy::stopGrace at most). The calling thread accepts
/// and serves connections, and ioThreadCount less one more io threads serve beside it: each
/// accepted connection goes to one of them in turn and stays there for its whole life. Before
/// serving, the open-files limit is raised and the connection caps and io threads fitted to it
/// (fitToOpenFiles). Memory freed by a busy stretch is given back once the server has been
/// quiet. Meant to end the process: once it returns, the other io threads have ended, and the
/// tasks still suspended (a request past the grace period, an idle connection) stay suspended
/// for good, their memory not given back.
[[nodiscard]] base::Status ListenAndServe(const std::string& address, const Service& service);

/// The context that HTTPS serving needs: NewServerTLSContext of the two PEM files with ALPN
/// offering "h2" before "http/1.1".
[[nodiscard]] base::Result<std::shared_ptr<boost::asio::ssl::context>> loadHTTPSContext(const std::string& certFile,
                                                                                        const std::string& keyFile);

/// The same context from a certificate, its chain and its key that the caller has read and
/// checked already.
[[nodiscard]] base::Result<std::shared_ptr<boost::asio::ssl::context>> loadHTTPSContext(
    X509* leaf, std::span<X509* const> chain, EVP_PKEY* key);

/// Listens on TCP at "host:port" and serves HTTPS (HTTP/2 and HTTP/1.1 through ALPN), each
/// connection with the context that the source gives when it is accepted; returns the failure
/// that ends serving, or the listening failure at once, or no error when stopped as
/// ListenAndServe is.
[[nodiscard]] base::Status ListenAndServeTLS(const std::string& address, TLSContextSource contexts,
                                             const Service& service);

/// Serves HTTPS on a listening port as ListenAndServeTLS does.
[[nodiscard]] base::Status serveHTTPS(Listening listening, TLSContextSource contexts, const Service& service);

}  // namespace httpcore
