#include "printagent/server.hpp"

#include "base/strings.hpp"
#include "printagent/cors.hpp"
#include "printagent/envelope.hpp"
#include "printagent/handlers.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace printagent {
namespace asio = boost::asio;

namespace {

constexpr std::int64_t kDefaultPort = 9110;

// The route table: exact paths and their handlers.
constexpr std::pair<std::string_view, Route> kRoutes[] = {
    {"/health", &handleHealth},     {"/setup", &handleSetup}, {"/ca.pem", &handleCA},
    {"/printers", &handlePrinters}, {"/print", &handlePrint}, {"/print/test", &handleTestPrint},
    {"/printer/status", &handlePrinterStatus},
};

}  // namespace

Server::Server(Config config, Services services) : cfg(std::move(config)), services(services) {
  if (cfg.Port <= 0) {
    cfg.Port = kDefaultPort;
  }
  routes();
  handler = corsMiddleware([this](Response& w, const Request& r) { return mux.ServeHTTP(cfg, this->services, w, r); });
}

Server NewServer(Config config, Services services) { return Server(std::move(config), services); }

void Server::routes() {
  for (const auto& [path, route] : kRoutes) {
    mux.Handle(std::string(path), route);
  }
}

asio::awaitable<Response> Server::Serve(const Request& request) const {
  Response w{http::status::ok, request.version()};
  co_await handler(w, request);
  co_return w;
}

httpcore::Service Server::service() const {
  return httpcore::Service{.handler = [this](const Request& request) { return Serve(request); },
                           .policy = HTTPPolicy()};
}

std::string Server::listenAddress() const {
  std::string_view host = base::TrimSpace(cfg.BindHost);
  if (host.empty()) {
    host = "127.0.0.1";
  }
  return fmt::format("{}:{}", host, cfg.Port);
}

httpcore::Policy HTTPPolicy() {
  return httpcore::Policy{.tooLarge = [](const Request& head) {
    Response w{http::status::payload_too_large, head.version()};
    applyCORS(w, head);
    writeErr(w, 413, "request body too large");
    return w;
  }};
}

}  // namespace printagent
