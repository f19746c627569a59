// The printer status route: /printer/status, dispatched by connection type and asked of the
// printer (network) or of its CUPS queue (USB).

#include "base/log.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "printagent/envelope.hpp"
#include "printagent/handlers.hpp"
#include "printagent/print_request.hpp"
#include "printagent/printer_status.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <string>

namespace printagent {
namespace asio = boost::asio;
namespace json = boost::json;

asio::awaitable<void> handlePrinterStatus(const Config& /*cfg*/, const Services& services, Response& w,
                                          Request& r) {
  const std::optional<StreamedPrintRequest> read = co_await readPrintRequest(services, w, r);
  if (!read) {
    co_return;
  }
  const printRequest* req = &read->record;
  const printer::Config target = printTarget(*req);
  if (printer::isNetworkType(target.ConnType)) {
    co_await handlePrinterStatusLAN(services, w, *req);
    co_return;
  }
  if (target.ConnType == "usb") {
    co_await handlePrinterStatusUSB(services, w, *req);
    co_return;
  }
  writeErr(w, 400, fmt::format("unsupported conn_type: {}", target.ConnType));
}

asio::awaitable<void> handlePrinterStatusLAN(const Services& services, Response& w, const printRequest& req) {
  const printer::Config target = printTarget(req);
  base::Logf("[status] type={} addr={} port={}", base::escapeControls(target.ConnType),
             base::escapeControls(target.Address), target.Port);
  const base::Result<printer::StatusReport> report = co_await services.printers.readStatus(target);
  if (!report) {
    writeErr(w, errorStatus(report.error()), report.error().message());
    co_return;
  }
  writeOK(w, statusJSON(*report));
}

asio::awaitable<void> handlePrinterStatusUSB(const Services& services, Response& w, const printRequest& req) {
  const std::string name(base::TrimSpace(req.PrinterName));
  if (name.empty()) {
    writeErr(w, 400, "printer_name required for USB printer");
    co_return;
  }
  const base::Result<printer::QueueState> queue = co_await services.printers.cups().queue(name);
  if (!queue) {
    base::Logf("[status] usb {}: {}", base::escapeControls(name), queue.error().message());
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

}  // namespace printagent
