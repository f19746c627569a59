#pragma once

#include "printagent/http.hpp"
#include "printagent/origin_policy.hpp"

#include <memory>
#include <string>
#include <vector>

namespace printagent {

/// Sets the CORS headers on the response. With every origin allowed, the five headers with
/// Access-Control-Allow-Origin "*". With an allow-list, Access-Control-Allow-Origin names the
/// request's origin and "Vary: Origin" is added; a request without Origin gets the other four
/// headers, and one from an origin off the list none at all.
void applyCORS(Response& w, const Request& r, const OriginPolicy& origins);

/// Wraps a handler: every answer carries the CORS headers; OPTIONS is answered 204 here.
HTTPHandler corsMiddleware(HTTPHandler next, std::shared_ptr<const OriginPolicy> origins);

/// Stands in front of every route while an allow-list is set; without one it passes every
/// request on. A request whose Host header is not a name of the agent (localhost, an IP
/// address, one of hostNames) is answered 421, and one whose Origin header is present and off
/// the list 403, preflights included, before any handler and without CORS headers. Requests
/// without an Origin header (curl, native apps) go on.
HTTPHandler originGate(HTTPHandler next, std::shared_ptr<const OriginPolicy> origins,
                       std::vector<std::string> hostNames);

}  // namespace printagent
