#pragma once

#include "httpcore/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>

namespace printagent {

namespace http = boost::beast::http;

/// A request as the API's handlers see it, over either protocol.
using Request = httpcore::Request;
/// The answer a handler fills in.
using Response = httpcore::Response;

/// A step of the API's request path: fills in the response for the request, whose body it may
/// take once read.
using HTTPHandler = std::function<boost::asio::awaitable<void>(Response&, Request&)>;

}  // namespace printagent
