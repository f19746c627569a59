#include "printagent/server.hpp"

#include "base/log.hpp"
#include "base/strings.hpp"
#include "printagent/cors.hpp"
#include "printagent/envelope.hpp"
#include "printagent/handlers.hpp"
#include "printagent/status.hpp"
#include "httpcore/request_target.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace printagent {
namespace asio = boost::asio;

namespace {

constexpr std::int64_t kDefaultPort = 9110;
// What a print body holds of the memory budget per byte while its handler runs: the body, the
// base64 text copied out of it (until decoded) and the decoded data (three quarters of it) or
// the copy of that fed to lp.
constexpr std::uint32_t kBodyCost = 3;

// The route table: exact paths and their handlers.
constexpr std::pair<std::string_view, Route> kRoutes[] = {
    {"/health", &handleHealth},     {"/setup", &handleSetup}, {"/ca.pem", &handleCA},
    {"/printers", &handlePrinters}, {"/print", &handlePrint}, {"/print/test", &handleTestPrint},
    {"/print/job", &handlePrintJob}, {"/printer/status", &handlePrinterStatus},
};

}  // namespace

Server::Server(Config config, Services services) : cfg(std::move(config)), services_(services) {
  if (cfg.Port <= 0) {
    cfg.Port = kDefaultPort;
  }
  routes();
  auto parsed = OriginPolicy::parse(cfg.AllowOrigin);
  if (!parsed) {
    // The command line checks the list before a server is made; a list that still does not
    // parse allows nobody rather than everybody.
    base::Logf("[brelin-print] {}; no origin is allowed", parsed.error().message());
    parsed = OriginPolicy::parse("https://nobody.invalid");
  }
  origins_ = std::make_shared<const OriginPolicy>(std::move(*parsed));
}

Server NewServer(Config config, Services services) { return Server(std::move(config), services); }

void Server::routes() {
  for (const auto& [path, route] : kRoutes) {
    mux.Handle(std::string(path), route);
  }
}

asio::awaitable<Response> Server::Serve(Request& request) const {
  // The steps in front of the routes are plain calls, and only the route itself is awaited: a
  // coroutine for each step cost as much as some of the routes do.
  Response w{http::status::ok, request.version()};
  if (originGateAnswered(w, request, *origins_, cfg.HostNames)) {
    co_return w;
  }
  const auto target = httpcore::parseRequestTarget(request.target());
  // The status view is for people on this computer: no other site's page may read it, so it
  // stays outside CORS (its preflight gets no CORS headers either).
  if (target && target->path == "/status") {
    co_await serveStatus(StatusSources{.cfg = cfg, .jobs = services_.jobs, .started = started_}, w, request);
    co_return w;
  }
  if (corsAnswered(w, request, *origins_)) {
    co_return w;
  }
  if (const Route route = mux.match(target, w, request)) {
    co_await route(cfg, services_, w, request);
  }
  co_return w;
}

httpcore::Service Server::service() const {
  return httpcore::Service{.handler = [this](Request& request) { return Serve(request); },
                           .policy = HTTPPolicy(origins_),
                           .workers = &services_.decoding,
                           .bodyStream = &printBodyStream};
}

std::string listenAddressFor(std::string_view bindHost, std::int64_t port) {
  std::string_view host = base::TrimSpace(bindHost);
  if (host.empty()) {
    host = "127.0.0.1";
  }
  return fmt::format("{}:{}", host, port > 0 ? port : kDefaultPort);
}

std::string Server::listenAddress() const { return listenAddressFor(cfg.BindHost, cfg.Port); }

httpcore::Policy HTTPPolicy(const std::shared_ptr<const OriginPolicy>& origins) {
  return httpcore::Policy{.tooLarge =
                              [origins](const Request& head) {
                                Response w{http::status::payload_too_large, head.version()};
                                applyCORS(w, head, *origins);
                                writeErr(w, 413, "request body too large");
                                return w;
                              },
                          .bodyCost = kBodyCost,
                          .busy =
                              [origins](const Request& head) {
                                Response w{http::status::service_unavailable, head.version()};
                                applyCORS(w, head, *origins);
                                writeBusy(w);
                                return w;
                              }};
}

}  // namespace printagent
