#pragma once

#include "printagent/http.hpp"
#include "printagent/origin_policy.hpp"

#include <string>
#include <vector>

namespace printagent {

/// Sets the CORS headers on the response. With every origin allowed, the five headers with
/// Access-Control-Allow-Origin "*". With an allow-list, Access-Control-Allow-Origin names the
/// request's origin and "Vary: Origin" is added; a request without Origin gets the other four
/// headers, and one from an origin off the list none at all.
void applyCORS(Response& w, const Request& r, const OriginPolicy& origins);

/// The CORS step in front of the routes: sets the CORS headers (applyCORS) and answers a
/// preflight (OPTIONS, for every path) 204 here. True when that answered the request.
bool corsAnswered(Response& w, const Request& r, const OriginPolicy& origins);

/// The gate in front of every route while an allow-list is set; without one it lets every
/// request through. A request whose Host header is not a name of the agent (localhost, an IP
/// address, one of hostNames) is answered 421, and one whose Origin header is present and off
/// the list 403, preflights included, before any handler and without CORS headers. Requests
/// without an Origin header (curl, native apps) go on. True when the gate answered.
bool originGateAnswered(Response& w, const Request& r, const OriginPolicy& origins,
                        const std::vector<std::string>& hostNames);

}  // namespace printagent
