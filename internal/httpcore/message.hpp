#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <functional>

namespace httpcore {

namespace http = boost::beast::http;

/// A request as a handler sees it, over either protocol: headers and the whole body. HTTP/2
/// requests carry version 20 and their :authority as Host.
using Request = http::request<http::string_body>;

/// The answer a handler gives; the session finishes it (finishResponse) before sending.
using Response = http::response<http::string_body>;

/// What the core serves: a callable from a request to its awaited answer. Shared by every
/// connection and protocol, and called for several requests at once. The handler may take the
/// request's body (a large one need not be held while the answer is made); the rest of the
/// request is read again after it answers.
using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

}  // namespace httpcore
