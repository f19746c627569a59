#pragma once

#include "httpcore/message.hpp"

namespace printagent {

namespace http = boost::beast::http;

/// A request as the API's handlers see it, over either protocol.
using Request = httpcore::Request;
/// The answer a handler fills in.
using Response = httpcore::Response;

}  // namespace printagent
