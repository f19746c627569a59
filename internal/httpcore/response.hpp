#pragma once

#include "httpcore/message.hpp"
#include "httpcore/service.hpp"

#include <string>

namespace httpcore {

/// Makes the answer to a request ready to go out, for either protocol: the request's HTTP
/// version (1.0 or 1.1), a Date, and Content-Length for the body; 204 and 304 lose any body
/// and length, an answer to HEAD keeps its length but loses its body (RFC 9110 9.3.2, 15.3.5,
/// 15.4.5); keep-alive only when both the request and the answer allow it. Afterwards the
/// body is exactly what goes on the wire.
void finishResponse(Response& res, const Request& req);

/// A finished plain-text answer of the core itself ("400 Bad Request") that closes the
/// connection; for requests that never reach the handler.
Response plainAnswer(http::status status, unsigned version);

/// The policy's answer to a request whose body is over the limit, or a plain-text 413 when the
/// policy has none; not finished yet.
Response tooLargeAnswer(const Policy& policy, const Request& head);

/// The policy's answer to a request whose body does not fit the memory budget, or a plain-text
/// 503 with Retry-After when the policy has none; not finished yet.
Response busyAnswer(const Policy& policy, const Request& head);

/// The Date header value for now, in the IMF-fixdate form of RFC 9110: the calling thread's
/// copy, made again when the second changes, so valid until the thread's next call.
const std::string& httpDate();

}  // namespace httpcore
