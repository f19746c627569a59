// The printer status route: /printer/status, dispatched by connection type.

#include "base/log.hpp"
#include "base/quote.hpp"
#include "printagent/envelope.hpp"
#include "printagent/handlers.hpp"
#include "printagent/print_request.hpp"
#include "printagent/printer_status.hpp"

#include <fmt/format.h>

namespace printagent {
namespace asio = boost::asio;

asio::awaitable<void> handlePrinterStatus(const Config& /*cfg*/, const Services& services, Response& w,
                                          const Request& r) {
  const std::optional<printRequest> req = readPrintRequest(w, r);
  if (!req) {
    co_return;
  }
  const printer::Config target = printTarget(*req);
  if (printer::isNetworkType(target.ConnType)) {
    co_await handlePrinterStatusLAN(services, w, *req);
    co_return;
  }
  writeErr(w, 400, fmt::format("unsupported conn_type: {}", target.ConnType));
}

asio::awaitable<void> handlePrinterStatusLAN(const Services& services, Response& w, const printRequest& req) {
  const printer::Config target = printTarget(req);
  base::Logf("[status] type={} addr={} port={}", base::EscapeControls(target.ConnType),
             base::EscapeControls(target.Address), target.Port);
  const base::Result<printer::StatusReport> report = co_await services.printers.ReadStatus(target);
  if (!report) {
    writeErr(w, errorStatus(report.error()), report.error().message());
    co_return;
  }
  writeOK(w, statusJSON(*report));
}

}  // namespace printagent
