#include "printagent/cors.hpp"

#include "base/quote.hpp"
#include "printagent/envelope.hpp"
#include "printagent/host_check.hpp"

#include <fmt/format.h>

namespace printagent {
namespace {

std::string_view headerOf(const Request& r, http::field field) {
  const auto it = r.find(field);
  return it == r.end() ? std::string_view() : std::string_view(it->value());
}

}  // namespace

void applyCORS(Response& w, const Request& r, const OriginPolicy& origins) {
  // Fields are named by Beast's enumeration where it has them (the same spelling goes out):
  // naming them by text costs a lookup on every answer.
  if (origins.allowsAll()) {
    w.set(http::field::access_control_allow_origin, "*");
  } else {
    const auto origin = r.find(http::field::origin);
    if (origin != r.end() && !origins.allows(origin->value())) {
      return;
    }
    if (origin != r.end()) {
      w.set(http::field::access_control_allow_origin, origin->value());
    }
    w.set(http::field::vary, "Origin");
  }
  w.set(http::field::access_control_allow_methods, "GET, POST, OPTIONS");
  w.set(http::field::access_control_max_age, "86400");
  w.set("Access-Control-Allow-Private-Network", "true");
  // The first value of the request header, copied unchanged.
  const auto requested = r.find(http::field::access_control_request_headers);
  if (requested != r.end() && !requested->value().empty()) {
    w.set(http::field::access_control_allow_headers, requested->value());
  } else {
    w.set(http::field::access_control_allow_headers, "Content-Type");
  }
}

HTTPHandler corsMiddleware(HTTPHandler next, std::shared_ptr<const OriginPolicy> origins) {
  return [next = std::move(next), origins = std::move(origins)](Response& w,
                                                                Request& r) -> boost::asio::awaitable<void> {
    applyCORS(w, r, *origins);
    if (r.method_string() == "OPTIONS") {
      // Preflights succeed for every path and never reach a handler.
      w.result(http::status::no_content);
      w.body().clear();
      co_return;
    }
    co_await next(w, r);
  };
}

HTTPHandler originGate(HTTPHandler next, std::shared_ptr<const OriginPolicy> origins,
                       std::vector<std::string> hostNames) {
  if (origins->allowsAll()) {
    return next;
  }
  return [next = std::move(next), origins = std::move(origins), hostNames = std::move(hostNames)](
             Response& w, Request& r) -> boost::asio::awaitable<void> {
    // A DNS name rebound to this computer carries the attacker's name in Host; checked first,
    // since such a page's requests are same-origin to it and carry no Origin header.
    const std::string_view host = headerOf(r, http::field::host);
    if (!hostNamesAgent(host, hostNames)) {
      writeErr(w, 421, fmt::format("host {} is not a name of this agent", base::Quote(host)));
      co_return;
    }
    const auto origin = r.find(http::field::origin);
    if (origin != r.end() && !origins->allows(origin->value())) {
      writeErr(w, 403, fmt::format("origin {} is not in -allow-origin", base::Quote(origin->value())));
      co_return;
    }
    co_await next(w, r);
  };
}

}  // namespace printagent
