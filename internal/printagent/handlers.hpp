#pragma once

#include "base/error.hpp"
#include "printagent/config.hpp"
#include "printagent/http.hpp"

#include <boost/asio/awaitable.hpp>

#include <string_view>

namespace printagent {

struct printRequest;

// The routes' handlers: each reads the server's settings and the request and fills in the
// answer. One accepted method each; any other is answered 405.

/// GET /health: the agent's name, version and platform.
boost::asio::awaitable<void> handleHealth(const Config& cfg, Response& w, const Request& r);
/// GET /setup: the bilingual setup page for the agent's URLs.
boost::asio::awaitable<void> handleSetup(const Config& cfg, Response& w, const Request& r);
/// GET /ca.pem: the local CA certificate, read afresh from the certificate directory.
boost::asio::awaitable<void> handleCA(const Config& cfg, Response& w, const Request& r);
/// GET /printers: the system's printer queues.
boost::asio::awaitable<void> handlePrinters(const Config& cfg, Response& w, const Request& r);
/// POST /print: prints the request's base64 data on the printer it names.
boost::asio::awaitable<void> handlePrint(const Config& cfg, Response& w, const Request& r);
/// POST /print/test: prints the agent's own test receipt on the printer the request names.
boost::asio::awaitable<void> handleTestPrint(const Config& cfg, Response& w, const Request& r);

/// Normalises the print target of a request (type trimmed and lower-cased, "lan" when
/// empty; address and printer name trimmed), logs the job and prints the data.
[[nodiscard]] boost::asio::awaitable<base::Status> dispatchPrint(std::string_view data, const printRequest& req);

}  // namespace printagent
