#pragma once

#include "base/error.hpp"
#include "printagent/config.hpp"
#include "printagent/http.hpp"
#include "printagent/printer/printer.hpp"
#include "printagent/services.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace printagent {

struct printRequest;
struct StreamedPrintRequest;

// The routes' handlers: each reads the server's settings, its runtime services and the request
// and fills in the answer. One accepted method each; any other is answered 405.

/// GET /health: the agent's name, version and platform.
boost::asio::awaitable<void> handleHealth(const Config& cfg, const Services& services, Response& w, Request& r);
/// GET /setup: the bilingual setup page for the agent's URLs.
boost::asio::awaitable<void> handleSetup(const Config& cfg, const Services& services, Response& w, Request& r);
/// GET /ca.pem: the local CA certificate, read afresh from the certificate directory.
boost::asio::awaitable<void> handleCA(const Config& cfg, const Services& services, Response& w, Request& r);
/// GET /printers: the system's printer queues.
boost::asio::awaitable<void> handlePrinters(const Config& cfg, const Services& services, Response& w,
                                            Request& r);
/// POST /print: prints the request's base64 data on the printer it names.
boost::asio::awaitable<void> handlePrint(const Config& cfg, const Services& services, Response& w, Request& r);
/// POST /print/test: prints the agent's own test receipt on the printer the request names.
boost::asio::awaitable<void> handleTestPrint(const Config& cfg, const Services& services, Response& w,
                                             Request& r);
/// GET /print/job?id=QUEUE-N: the CUPS state of a USB job and of its queue.
boost::asio::awaitable<void> handlePrintJob(const Config& cfg, const Services& services, Response& w,
                                            Request& r);
/// POST /printer/status: the state of the printer the request names (a print request without
/// data), by its connection type.
boost::asio::awaitable<void> handlePrinterStatus(const Config& cfg, const Services& services, Response& w,
                                                 Request& r);
/// The network side of POST /printer/status: asks the printer over its queue with ESC/POS
/// real-time status requests.
boost::asio::awaitable<void> handlePrinterStatusLAN(const Services& services, Response& w, const printRequest& req);
/// The USB side of POST /printer/status: the state of the named CUPS queue.
boost::asio::awaitable<void> handlePrinterStatusUSB(const Services& services, Response& w, const printRequest& req);

/// A list of texts as a JSON array.
boost::json::array jsonStrings(const std::vector<std::string>& items);
/// The answer to a failed question to CUPS: 404 when it names no job or queue, 500 otherwise.
void writeCupsError(Response& w, const base::Error& error);

/// The stream that reads the body of a POST to a printing route as it arrives (the server's
/// Service::bodyStream); null for any other request.
std::shared_ptr<httpcore::BodyStream> printBodyStream(const Request& head);

/// The request record of a POST to a printing route, with its data decoded; answers 405 for
/// another method, 400 "invalid json" for a body that is not a request record and 400 for a
/// printer target with control characters, and gives nothing then. A body streamed as it came
/// (printBodyStream) was read already; one held whole is read here and then taken, so that a
/// print waiting for its printer holds its data and not the request. A large body is finished on
/// a decoding worker.
boost::asio::awaitable<std::optional<StreamedPrintRequest>> readPrintRequest(const Services& services, Response& w,
                                                                             Request& r);

/// A running print job's slot, taken before the job touches a printer; answers 503 "agent
/// busy" (writeBusy) and gives nothing when the cap is reached.
std::optional<PrintSlots::Slot> takePrintSlot(Response& w, const Services& services);

/// The print target of a request, normalised: type trimmed and lower-cased, "lan" when empty;
/// address and printer name trimmed.
printer::Config printTarget(const printRequest& req);

/// Normalises the print target of a request, logs the job (request fields with their control
/// characters escaped) and prints the data.
[[nodiscard]] boost::asio::awaitable<base::Result<printer::Delivery>> dispatchPrint(const Services& services,
                                                                                    std::string_view data,
                                                                                    const printRequest& req);

}  // namespace printagent
