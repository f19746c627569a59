/*
 * Routes a request by its exact path: an unclean path is answered with a redirect before the table
 * is looked at, a known one goes to its handler, and the rest get 404. The method plays no part in
 * choosing a route.
 */
#include "printagent/mux.hpp"

#include "httpcore/request_target.hpp"

#include <fmt/format.h>

namespace printagent {

// Paths are not checked for duplicates; the first one registered wins, as the lookup stops at its
// first match.
void Mux::Handle(std::string path, Route route) { routes_.emplace_back(std::move(path), route); }

boost::asio::awaitable<void> Mux::ServeHTTP(const Config& cfg, const Services& services, Response& w,
                                            Request& r) const {
  const auto target = httpcore::parseRequestTarget(r.target());
  const std::string path = target ? target->path : std::string();
  if (!httpcore::isCleanPath(path)) {
    const std::string cleaned = httpcore::cleanPath(path);
    // Unclean paths are redirected to their clean form, query kept.
    const std::string location = httpcore::redirectLocation(cleaned, target ? target->rawQuery : std::string());
    w.result(http::status::moved_permanently);
    w.set(http::field::location, location);
    if (r.method_string() == "GET" || r.method_string() == "HEAD") {
      w.set(http::field::content_type, "text/html; charset=utf-8");
    }
    // HEAD gets the content type of the GET answer but no body.
    if (r.method_string() == "GET") {
      w.body() = fmt::format("<a href=\"{}\">Moved Permanently</a>.\n\n", location);
    }
    co_return;
  }
  for (const auto& [routePath, route] : routes_) {
    if (routePath == path) {
      co_await route(cfg, services, w, r);
      co_return;
    }
  }
  w.result(http::status::not_found);
  w.set(http::field::content_type, "text/plain; charset=utf-8");
  w.set("X-Content-Type-Options", "nosniff");
  w.body() = "404 page not found\n";
}

}  // namespace printagent
