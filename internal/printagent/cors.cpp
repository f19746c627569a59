#include "printagent/cors.hpp"

namespace printagent {

void applyCORS(Response& w, const Request& r) {
  w.set("Access-Control-Allow-Origin", "*");
  w.set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  w.set("Access-Control-Max-Age", "86400");
  w.set("Access-Control-Allow-Private-Network", "true");
  // The first value of the request header, copied unchanged.
  const auto requested = r.find("Access-Control-Request-Headers");
  if (requested != r.end() && !requested->value().empty()) {
    w.set("Access-Control-Allow-Headers", requested->value());
  } else {
    w.set("Access-Control-Allow-Headers", "Content-Type");
  }
}

HTTPHandler corsMiddleware(HTTPHandler next) {
  return [next = std::move(next)](Response& w, const Request& r) -> boost::asio::awaitable<void> {
    applyCORS(w, r);
    if (r.method_string() == "OPTIONS") {
      // Preflights succeed for every path and never reach a handler.
      w.result(http::status::no_content);
      w.body().clear();
      co_return;
    }
    co_await next(w, r);
  };
}

}  // namespace printagent
