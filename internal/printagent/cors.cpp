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

// The fields every answer to an allowed page carries between the origin and the headers.
httpcore::ResponseFields commonFields() {
  httpcore::ResponseFields f;
  f.set(http::field::access_control_allow_methods, "GET, POST, OPTIONS");
  f.set(http::field::access_control_max_age, "86400");
  f.set("Access-Control-Allow-Private-Network", "true");
  return f;
}

// The whole set when every origin is allowed and the page asks for no headers: most answers.
httpcore::ResponseFields anyOriginFields() {
  httpcore::ResponseFields f;
  f.set(http::field::access_control_allow_origin, "*");
  f.setEach(commonFields());
  f.set(http::field::access_control_allow_headers, "Content-Type");
  return f;
}

}  // namespace

void applyCORS(Response& w, const Request& r, const OriginPolicy& origins) {
  // Made once and only read after: setting them is one copy instead of a set() each.
  static const httpcore::ResponseFields kCommon = commonFields();
  static const httpcore::ResponseFields kAnyOrigin = anyOriginFields();
  // The first value of the request header, copied unchanged.
  const auto requested = r.find(http::field::access_control_request_headers);
  const bool asksHeaders = requested != r.end() && !requested->value().empty();
  // Fields are named by Beast's enumeration where it has them (the same spelling goes out):
  // naming them by text costs a lookup on every answer.
  if (origins.allowsAll()) {
    if (!asksHeaders) {
      w.setEach(kAnyOrigin);
      return;
    }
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
  w.setEach(kCommon);
  w.set(http::field::access_control_allow_headers, asksHeaders ? requested->value() : "Content-Type");
}

bool corsAnswered(Response& w, const Request& r, const OriginPolicy& origins) {
  applyCORS(w, r, origins);
  if (r.method_string() == "OPTIONS") {
    // Preflights succeed for every path and never reach a handler.
    w.result(http::status::no_content);
    w.body().clear();
    return true;
  }
  return false;
}

bool originGateAnswered(Response& w, const Request& r, const OriginPolicy& origins,
                        const std::vector<std::string>& hostNames) {
  if (origins.allowsAll()) {
    return false;
  }
  // A DNS name rebound to this computer carries the attacker's name in Host; checked first,
  // since such a page's requests are same-origin to it and carry no Origin header.
  const std::string_view host = headerOf(r, http::field::host);
  if (!hostNamesAgent(host, hostNames)) {
    writeErr(w, 421, fmt::format("host {} is not a name of this agent", base::Quote(host)));
    return true;
  }
  const auto origin = r.find(http::field::origin);
  if (origin != r.end() && !origins.allows(origin->value())) {
    writeErr(w, 403, fmt::format("origin {} is not in -allow-origin", base::Quote(origin->value())));
    return true;
  }
  return false;
}

}  // namespace printagent
