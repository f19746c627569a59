#pragma once

#include "printagent/http.hpp"

#include <boost/json/value.hpp>

#include <string_view>

namespace printagent {

/// A success envelope {"code":1,"data":...,"message":"OK"} with status 200.
void writeOK(Response& w, const boost::json::value& data);

/// An error envelope {"code":0,"message":...} with the given status.
void writeErr(Response& w, int status, std::string_view message);

/// The answer of an agent with no room for the request now: 503 with Retry-After and the
/// error envelope "agent busy".
void writeBusy(Response& w);

/// True when the request's method is exactly the accepted one; otherwise answers 405.
bool allowMethod(Response& w, const Request& r, std::string_view method);

}  // namespace printagent
