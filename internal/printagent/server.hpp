#pragma once

#include "httpcore/service.hpp"
#include "printagent/config.hpp"
#include "printagent/http.hpp"
#include "printagent/mux.hpp"
#include "printagent/origin_policy.hpp"
#include "printagent/services.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace printagent {

/// The agent's HTTP API: its settings, its runtime services, the routes behind the CORS step
/// and the status view beside it, which carries no CORS headers. Built once at start-up and
/// read-only afterwards, so requests read it without locking (the services guard their own
/// state). It knows no connection: the HTTP core serves it (service()).
class Server {
 public:
  Server(Config config, Services services);
  // The handler keeps a pointer to the server: it stays where it was built.
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Answers one request: the origin gate, then the status view, or CORS and the multiplexer's
  /// route. The server's only
  /// handler, shared by every connection and protocol. A print route takes the request's body
  /// once it has read it.
  [[nodiscard]] boost::asio::awaitable<Response> Serve(Request& request) const;

  /// What the HTTP core serves: Serve, with the API's policy (HTTPPolicy). The server must
  /// outlive the serving.
  [[nodiscard]] httpcore::Service service() const;

  /// The listen address "host:port": BindHost trimmed ("127.0.0.1" when that leaves nothing)
  /// and Port, without brackets.
  [[nodiscard]] std::string listenAddress() const;

  [[nodiscard]] const Config& config() const noexcept { return cfg; }


 private:
  void routes();

  Config cfg;
  Services services_;
  Mux mux;
  std::shared_ptr<const OriginPolicy> origins_;  // -allow-origin
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

/// The listen address "host:port" of a bind host and port as the server listens on them: the
/// host trimmed ("127.0.0.1" when that leaves nothing), a port of 0 or less as 9110, no
/// brackets.
[[nodiscard]] std::string listenAddressFor(std::string_view bindHost, std::int64_t port);

/// Builds the server: Port 0 or less becomes 9110, the routes are registered. The services must
/// outlive it.
Server NewServer(Config config, Services services);

/// The API's answers to requests its handlers never see: the core's size limits, a body over the
/// limit answered 413 and one the memory budget cannot take answered 503 "agent busy" with
/// Retry-After, both with the CORS headers (for the allowed origins) and an error envelope; and
/// what a body costs in the budget (the print data decoded from it counts too).
httpcore::Policy HTTPPolicy(const std::shared_ptr<const OriginPolicy>& origins);

}  // namespace printagent
