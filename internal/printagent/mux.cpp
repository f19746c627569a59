/*
 * Keeps path and handler pairs in a list that is filled by registration and searched for every
 * clean path. Neither step takes a lock, so registration must be finished before other threads
 * start matching.
 */
#include "printagent/mux.hpp"

#include "httpcore/request_target.hpp"

#include <fmt/format.h>

namespace printagent {

// Duplicates are not rejected: the earlier entry wins, because the search runs in insertion order.
void Mux::Handle(std::string path, Route route) { routes_.emplace_back(std::move(path), route); }

Route Mux::match(const std::optional<httpcore::RequestTarget>& target, Response& w, const Request& r) const {
  const std::string_view path = target ? std::string_view(target->path) : std::string_view();
  if (!httpcore::isCleanPath(path)) {
    const std::string cleaned = httpcore::cleanPath(path);
    // Unclean paths are redirected to their clean form, query kept.
    const std::string location = httpcore::redirectLocation(cleaned, target ? target->rawQuery : std::string());
    w.result(http::status::moved_permanently);
    w.set(http::field::location, location);
    if (r.method_string() == "GET" || r.method_string() == "HEAD") {
      w.set(http::field::content_type, "text/html; charset=utf-8");
    }
    if (r.method_string() == "GET") {
      w.body() = fmt::format("<a href=\"{}\">Moved Permanently</a>.\n\n", location);
    }
    return nullptr;
  }
  // The method plays no part in the choice, so a handler must refuse wrong ones itself.
  for (const auto& [routePath, route] : routes_) {
    if (routePath == path) {
      return route;
    }
  }
  w.result(http::status::not_found);
  w.set(http::field::content_type, "text/plain; charset=utf-8");
  // Keeps browsers from guessing another content type for the body.
  w.set("X-Content-Type-Options", "nosniff");
  w.body() = "404 page not found\n";
  return nullptr;
}

}  // namespace printagent
