#pragma once

#include "base/error.hpp"
#include "printagent/idle_memory.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace printagent {

namespace http = boost::beast::http;

/// A request as the handlers see it: headers and the whole body.
using Request = http::request<http::string_body>;
/// The answer a handler fills in.
using Response = http::response<http::string_body>;

/// A request handler: fills in the response for the request.
using HTTPHandler = std::function<boost::asio::awaitable<void>(Response&, const Request&)>;

/// The server's settings, copied into the server and never changed afterwards.
struct Config {
  std::int64_t Port = 0;  ///< listen port; 0 or less means 9110
  std::string BindHost;   ///< listen address as passed on the command line (trimmed where used)
  std::string CertDir;    ///< certificate directory resolved at start-up
  std::string Version;    ///< agent version, reported by /health
  std::string Platform;   ///< "os/arch", reported by /health
};

class Server;
struct printRequest;

/// Exact-path request multiplexer: cleans the path (301 to the clean form, query kept),
/// answers 404 for unknown paths and otherwise calls the route's handler.
class Mux {
 public:
  using Route = boost::asio::awaitable<void> (Server::*)(Response&, const Request&) const;

  void Handle(std::string path, Route route);
  boost::asio::awaitable<void> ServeHTTP(const Server& server, Response& w, const Request& r) const;

 private:
  std::vector<std::pair<std::string, Route>> routes_;
};

/// The agent's HTTP API: its settings and the six routes behind the CORS wrapper. Built once
/// at start-up and read-only afterwards, so requests read it without locking.
class Server {
 public:
  explicit Server(Config config);
  // Handlers keep a pointer to the server: it stays where it was built.
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Listens on plain TCP at BindHost:Port and serves HTTP/1.x until serving fails; returns
  /// that failure.
  [[nodiscard]] base::Status ListenAndServe() const;

  /// Listens on TCP and serves HTTPS with the certificate chain and key from the two PEM files
  /// (read once); returns the failure that ends serving.
  [[nodiscard]] base::Status ListenAndServeTLS(const std::string& certFile, const std::string& keyFile) const;

  /// Answers one request through the CORS wrapper and the multiplexer: the server's only
  /// handler, shared by every connection and protocol.
  [[nodiscard]] boost::asio::awaitable<Response> Serve(const Request& request) const;

  [[nodiscard]] const Config& config() const noexcept { return cfg; }

  // Route handlers.
  boost::asio::awaitable<void> handleHealth(Response& w, const Request& r) const;
  boost::asio::awaitable<void> handleSetup(Response& w, const Request& r) const;
  boost::asio::awaitable<void> handleCA(Response& w, const Request& r) const;
  boost::asio::awaitable<void> handlePrinters(Response& w, const Request& r) const;
  boost::asio::awaitable<void> handlePrint(Response& w, const Request& r) const;
  boost::asio::awaitable<void> handleTestPrint(Response& w, const Request& r) const;

  /// Normalises the print target of a request (type trimmed and lower-cased, "lan" when
  /// empty; address and printer name trimmed), logs the job and prints the data.
  [[nodiscard]] boost::asio::awaitable<base::Status> dispatchPrint(std::string_view data,
                                                                   const printRequest& req) const;

 private:
  void routes();
  [[nodiscard]] std::string listenAddress() const;
  // The CA download's directory: CertDir trimmed, else the default one ("" if there is none).
  [[nodiscard]] std::string certDir() const;
  // Starts the connection's task; when it ends, an escaped exception is logged as a panic.
  void spawnConnection(boost::asio::io_context& io, std::string peer, boost::asio::awaitable<void> task) const;

  Config cfg;
  Mux mux;
  HTTPHandler handler;  // corsMiddleware around mux
  // The listener's bookkeeping on the serving thread, not a setting: requests answered and
  // connections ended put off giving freed memory back.
  mutable IdleMemoryRelease idleRelease;
};

/// Builds the server: Port 0 or less becomes 9110, the routes are registered.
Server NewServer(Config config);

/// Sets the five CORS headers on the response.
void applyCORS(Response& w, const Request& r);

/// Wraps a handler: every answer carries the CORS headers; OPTIONS is answered 204 here.
HTTPHandler corsMiddleware(HTTPHandler next);

/// A success envelope {"code":1,"data":...,"message":"OK"} with status 200.
void writeOK(Response& w, const boost::json::value& data);

/// An error envelope {"code":0,"message":...} with the given status.
void writeErr(Response& w, int status, std::string_view message);

/// True when the request's method is exactly the accepted one; otherwise answers 405.
bool allowMethod(Response& w, const Request& r, std::string_view method);

}  // namespace printagent
