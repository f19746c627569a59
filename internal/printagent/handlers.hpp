#pragma once

#include "base/error.hpp"
#include "printagent/config.hpp"
#include "printagent/http.hpp"

#include "printagent/printer/printer.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
/// GET /print/job?id=QUEUE-N: the CUPS state of a USB job and of its queue.
boost::asio::awaitable<void> handlePrintJob(const Config& cfg, Response& w, const Request& r);
/// POST /printer/status: whether the printer the request names is ready.
boost::asio::awaitable<void> handlePrinterStatus(const Config& cfg, Response& w, const Request& r);
/// The USB side of /printer/status: the state of the named CUPS queue.
boost::asio::awaitable<void> handlePrinterStatusUSB(Response& w, const printRequest& req);

/// A list of texts as a JSON array.
boost::json::array jsonStrings(const std::vector<std::string>& items);
/// The answer to a failed question to CUPS: 404 when it names no job or queue, 500 otherwise.
void writeCupsError(Response& w, const base::Error& error);

/// The body of a POST whose record is a print request: none, with the answer written (405 for
/// another method, 400 "invalid json"), when there is no record to act on.
std::optional<printRequest> readPrintRequest(Response& w, const Request& r);

/// A request's connection type trimmed and lower-cased; "lan" when empty.
std::string connTypeOf(const printRequest& req);

/// Normalises the print target of a request (type trimmed and lower-cased, "lan" when
/// empty; address and printer name trimmed), logs the job and prints the data.
[[nodiscard]] boost::asio::awaitable<base::Result<printer::PrintOutcome>> dispatchPrint(std::string_view data,
                                                                                       const printRequest& req);

}  // namespace printagent
