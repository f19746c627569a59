#pragma once

#include "printagent/http.hpp"

namespace printagent {

/// Sets the five CORS headers on the response.
void applyCORS(Response& w, const Request& r);

/// Wraps a handler: every answer carries the CORS headers; OPTIONS is answered 204 here.
HTTPHandler corsMiddleware(HTTPHandler next);

}  // namespace printagent
