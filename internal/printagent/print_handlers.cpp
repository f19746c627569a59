// The printing routes: /print and /print/test, and the dispatch both end in.

#include "base/base64.hpp"
#include "base/log.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "printagent/envelope.hpp"
#include "printagent/escpos/test_receipt.hpp"
#include "printagent/handlers.hpp"
#include "printagent/print_request.hpp"
#include "printagent/printer/errors.hpp"
#include "printagent/printer_status.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <chrono>
#include <ctime>

namespace printagent {
namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// The answer to a print request once the job went to dispatchPrint: 503 for a printer busy
// past the queue's limit, 409 for a printer that reported it cannot print, 400 for every other
// failure; {"printed": true} with the status when the job asked for it and the CUPS request id
// of a USB job as "job".
void writePrintResult(Response& w, const base::Result<printer::Delivery>& delivery) {
  if (!delivery) {
    writeErr(w, errorStatus(delivery.error()), delivery.error().message());
    return;
  }
  json::object data{{"printed", true}};
  if (delivery->status) {
    data.emplace("status", statusJSON(*delivery->status));
  }
  if (!delivery->job.empty()) {
    data.emplace("job", delivery->job);
  }
  writeOK(w, data);
}

// Where a job went, for the job history: "lan 192.168.1.50:9100", "usb Kitchen".
std::string jobTarget(const printer::Config& target) {
  if (target.ConnType == "usb") {
    return "usb " + target.PrinterName;
  }
  return fmt::format("{} {}:{}", target.ConnType, target.Address, target.Port > 0 ? target.Port : 9100);
}

}  // namespace

std::optional<PrintSlots::Slot> takePrintSlot(Response& w, const Services& services) {
  std::optional<PrintSlots::Slot> slot = services.printing.take();
  if (!slot) {
    writeBusy(w);
  }
  return slot;
}

std::optional<printRequest> readPrintRequest(Response& w, const Request& r) {
  if (!allowMethod(w, r, "POST")) {
    return std::nullopt;
  }
  std::optional<printRequest> req = decodePrintRequest(r.body());
  if (!req) {
    writeErr(w, 400, "invalid json");
    return std::nullopt;
  }
  if (const auto refused = targetControlCharacters(*req)) {
    writeErr(w, 400, *refused);
    return std::nullopt;
  }
  return req;
}

printer::Config printTarget(const printRequest& req) {
  std::string connType = base::ToLower(base::TrimSpace(req.ConnType));
  if (connType.empty()) {
    connType = "lan";
  }
  return printer::Config{.ConnType = std::move(connType),
                         .Address = std::string(base::TrimSpace(req.Address)),
                         .Port = req.Port,
                         .PrinterName = std::string(base::TrimSpace(req.PrinterName))};
}

asio::awaitable<base::Result<printer::Delivery>> dispatchPrint(const Services& services, std::string_view data,
                                                               const printRequest& req) {
  const printer::Config target = printTarget(req);
  base::Logf("[print] type={} addr={} name={} bytes={}", base::escapeControls(target.ConnType),
             base::escapeControls(target.Address), base::escapeControls(target.PrinterName), data.size());
  const auto started = std::chrono::system_clock::now();
  const auto clock = std::chrono::steady_clock::now();
  base::Result<printer::Delivery> delivery =
      co_await services.printers.print(target, data, printer::PrintOptions{.checkStatus = req.CheckStatus});
  services.jobs.record(JobRecord{
      .started = started,
      .target = jobTarget(target),
      .bytes = data.size(),
      .printed = delivery.has_value(),
      .outcome = delivery ? std::string("printed") : delivery.error().message(),
      .duration = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - clock)});
  co_return delivery;
}

asio::awaitable<void> handlePrint(const Config& /*cfg*/, const Services& services, Response& w, const Request& r) {
  std::optional<printRequest> req = readPrintRequest(w, r);
  if (!req) {
    co_return;
  }
  const std::optional<PrintSlots::Slot> slot = takePrintSlot(w, services);
  if (!slot) {
    co_return;
  }
  const std::optional<std::string> data = base::DecodeBase64(req->DataBase64);
  if (!data || data->empty()) {
    writeErr(w, 400, "data_base64 required");
    co_return;
  }
  // The encoded text is not needed once decoded; a print to a slow printer would otherwise
  // hold it, a third more than the data itself, until the printer is done.
  std::string().swap(req->DataBase64);
  const base::Result<printer::Delivery> delivery = co_await dispatchPrint(services, *data, *req);
  writePrintResult(w, delivery);
}

asio::awaitable<void> handleTestPrint(const Config& cfg, const Services& services, Response& w, const Request& r) {
  const std::optional<printRequest> req = readPrintRequest(w, r);
  if (!req) {
    co_return;
  }
  const std::optional<PrintSlots::Slot> slot = takePrintSlot(w, services);
  if (!slot) {
    co_return;
  }
  std::string shopName(base::TrimSpace(req->ShopName));
  if (shopName.empty()) {
    shopName = "Brelin";
  }
  escpos::TestReceiptInfo info{.ShopName = std::move(shopName),
                               .ConnType = req->ConnType,
                               .Address = req->Address,
                               .Port = req->Port,
                               .PrinterName = req->PrinterName,
                               .PaperWidth = req->PaperWidth == 58 ? 58 : 80,
                               .Version = cfg.Version,
                               .Platform = cfg.Platform};
  const std::time_t now = std::time(nullptr);
  ::localtime_r(&now, &info.Time);
  const std::string receipt = escpos::BuildTestReceipt(info);
  const base::Result<printer::Delivery> delivery = co_await dispatchPrint(services, receipt, *req);
  writePrintResult(w, delivery);
}

}  // namespace printagent
