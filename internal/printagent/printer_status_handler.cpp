// The printer status route: whether a printer is ready, asked of the printer or of its queue.

#include "base/log.hpp"
#include "base/strings.hpp"
#include "printagent/envelope.hpp"
#include "printagent/handlers.hpp"
#include "printagent/print_request.hpp"
#include "printagent/printer/cups_state.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <string>

namespace printagent {
namespace asio = boost::asio;
namespace json = boost::json;

asio::awaitable<void> handlePrinterStatusUSB(Response& w, const printRequest& req) {
  const std::string name(base::TrimSpace(req.PrinterName));
  if (name.empty()) {
    writeErr(w, 400, "printer_name required for USB printer");
    co_return;
  }
  const base::Result<printer::QueueState> queue = co_await printer::CupsQueueState(name);
  if (!queue) {
    base::Logf("[status] usb {}: {}", base::EscapeLineBreaks(name), queue.error().message());
    writeCupsError(w, queue.error());
    co_return;
  }
  const printer::PrinterStatus status = printer::summarizeQueue(*queue);
  writeOK(w, json::object{{"online", status.online},
                          {"paper", status.paper},
                          {"cover_open", status.coverOpen},
                          {"error", status.error},
                          {"printer_state", status.queue.state},
                          {"printer_reasons", jsonStrings(status.queue.reasons)}});
}

asio::awaitable<void> handlePrinterStatus(const Config& /*cfg*/, Response& w, const Request& r) {
  const std::optional<printRequest> req = readPrintRequest(w, r);
  if (!req) {
    co_return;
  }
  const std::string connType = connTypeOf(*req);
  if (connType == "usb") {
    co_await handlePrinterStatusUSB(w, *req);
    co_return;
  }
  writeErr(w, 400, fmt::format("unsupported conn_type: {}", connType));
}

}  // namespace printagent
