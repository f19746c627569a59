#include "printagent/server.hpp"

#include "base/json_writer.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "printagent/http_session.hpp"
#include "printagent/listener.hpp"
#include "printagent/router.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

namespace printagent {
namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::int64_t kDefaultPort = 9110;

}  // namespace

void Mux::Handle(std::string path, Route route) { routes_.emplace_back(std::move(path), route); }

asio::awaitable<void> Mux::ServeHTTP(const Server& server, Response& w, const Request& r) const {
  const auto target = parseRequestTarget(r.target());
  const std::string path = target ? target->path : std::string();
  if (!isCleanPath(path)) {
    const std::string cleaned = cleanPath(path);
    // Unclean paths are redirected to their clean form, query kept.
    const std::string location = redirectLocation(cleaned, target ? target->rawQuery : std::string());
    w.result(http::status::moved_permanently);
    w.set(http::field::location, location);
    if (r.method_string() == "GET" || r.method_string() == "HEAD") {
      w.set(http::field::content_type, "text/html; charset=utf-8");
    }
    if (r.method_string() == "GET") {
      w.body() = fmt::format("<a href=\"{}\">Moved Permanently</a>.\n\n", location);
    }
    co_return;
  }
  for (const auto& [routePath, route] : routes_) {
    if (routePath == path) {
      co_await (server.*route)(w, r);
      co_return;
    }
  }
  w.result(http::status::not_found);
  w.set(http::field::content_type, "text/plain; charset=utf-8");
  w.set("X-Content-Type-Options", "nosniff");
  w.body() = "404 page not found\n";
}

Server::Server(Config config) : cfg(std::move(config)) {
  if (cfg.Port <= 0) {
    cfg.Port = kDefaultPort;
  }
  routes();
  handler = corsMiddleware([this](Response& w, const Request& r) { return mux.ServeHTTP(*this, w, r); });
}

Server NewServer(Config config) { return Server(std::move(config)); }

void Server::routes() {
  mux.Handle("/health", &Server::handleHealth);
  mux.Handle("/setup", &Server::handleSetup);
  mux.Handle("/ca.pem", &Server::handleCA);
  mux.Handle("/printers", &Server::handlePrinters);
  mux.Handle("/print", &Server::handlePrint);
  mux.Handle("/print/test", &Server::handleTestPrint);
}

asio::awaitable<Response> Server::Serve(const Request& request) const {
  Response w{http::status::ok, request.version()};
  co_await handler(w, request);
  idleRelease.Touch();
  co_return w;
}

std::string Server::listenAddress() const {
  std::string_view host = base::TrimSpace(cfg.BindHost);
  if (host.empty()) {
    host = "127.0.0.1";
  }
  return fmt::format("{}:{}", host, cfg.Port);
}

base::Status Server::ListenAndServe() const {
  asio::io_context io(1);
  auto acceptor = listenTCP(io, listenAddress());
  if (!acceptor) {
    return acceptor.error();
  }
  idleRelease.Start(io.get_executor());
  return runToCompletion(io, acceptLoop(*acceptor, [this, &io](asio::ip::tcp::socket socket) {
                           std::string peer = peerName(socket);
                           spawnConnection(io, std::move(peer), serveHTTP1(std::move(socket), *this));
                         }));
}

void Server::spawnConnection(asio::io_context& io, std::string peer, asio::awaitable<void> task) const {
  asio::co_spawn(io, std::move(task), [this, panic = logPanic(std::move(peer))](const std::exception_ptr& failure) {
    idleRelease.Touch();
    panic(failure);
  });
}

void writeOK(Response& w, const json::value& data) {
  w.set(http::field::content_type, "application/json");
  // The envelope's keys in order (code, data, message) around the data, without copying it
  // into a wrapping object first.
  std::string& body = w.body();
  body.assign(R"({"code":1,"data":)");
  base::AppendJSON(body, data);
  body.append(R"(,"message":"OK"})" "\n");
}

void writeErr(Response& w, int status, std::string_view message) {
  w.set(http::field::content_type, "application/json");
  w.result(static_cast<unsigned>(status));
  std::string& body = w.body();
  body.assign(R"({"code":0,"message":)");
  base::AppendJSONString(body, message);
  body.append("}\n");
}

bool allowMethod(Response& w, const Request& r, std::string_view method) {
  if (r.method_string() == method) {
    return true;
  }
  writeErr(w, 405, "method not allowed");
  return false;
}

asio::awaitable<void> Server::handleHealth(Response& w, const Request& r) const {
  if (!allowMethod(w, r, "GET")) {
    co_return;
  }
  writeOK(w, json::object{{"ok", true}, {"name", "brelin-print"}, {"version", cfg.Version}, {"platform", cfg.Platform}});
}

}  // namespace printagent
