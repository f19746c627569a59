// The printing routes: /print and /print/test, and the dispatch both end in.

#include "base/log.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "httpcore/request_target.hpp"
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
#include <memory>
#include <type_traits>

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

// A body up to this size is read on the io thread at once, and the data of a streamed body up to
// this size gathered there; anything larger on a decoding worker, so that no io thread spends
// long on it.
constexpr std::size_t kInlineDecodeLimit = 64 << 10;

// Runs `decode` where a text of `size` bytes is decoded: inline or on a decoding worker.
template <class Decode>
asio::awaitable<std::invoke_result_t<Decode&>> decodeText(const Services& services, std::size_t size, Decode decode) {
  if (size <= kInlineDecodeLimit) {
    co_return decode();
  }
  co_return co_await services.decoding.run(std::move(decode));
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

namespace {

// A print route's body as it arrives, read by the request reader of print bodies.
class PrintBodyStream final : public httpcore::BodyStream {
 public:
  void write(std::string_view bytes) override { reader_.write(bytes); }
  std::optional<StreamedPrintRequest> finish() { return reader_.finish(); }

 private:
  PrintRequestStream reader_;
};

// The routes whose bodies are print requests.
bool printRoute(std::string_view path) {
  return path == "/print" || path == "/print/test" || path == "/printer/status";
}

}  // namespace

std::shared_ptr<httpcore::BodyStream> printBodyStream(const Request& head) {
  if (head.method() != http::verb::post) {
    return nullptr;
  }
  const auto target = httpcore::parseRequestTarget(head.target());
  if (!target || !printRoute(target->path)) {
    return nullptr;
  }
  return std::make_shared<PrintBodyStream>();
}

asio::awaitable<std::optional<StreamedPrintRequest>> readPrintRequest(const Services& services, Response& w,
                                                                      Request& r) {
  if (!allowMethod(w, r, "POST")) {
    co_return std::nullopt;
  }
  // A body streamed as it came has been parsed, and its data decoded, already: the data is
  // gathered in one piece (on a decoding worker when large). A body held whole (a request the
  // server did not stream) goes through the same reader here, and then goes.
  const std::shared_ptr<PrintBodyStream> stream = std::dynamic_pointer_cast<PrintBodyStream>(r.body().stream);
  auto streamed = [&stream] { return stream->finish(); };
  auto held = [&body = r.body()] {
    PrintRequestStream whole;
    whole.write(body);
    std::string().swap(body);
    return whole.finish();
  };
  std::optional<StreamedPrintRequest> req;
  if (stream) {
    req = co_await decodeText(services, r.body().arrived(), streamed);
  } else {
    req = co_await decodeText(services, r.body().size(), held);
  }
  if (!req) {
    writeErr(w, 400, "invalid json");
    co_return std::nullopt;
  }
  if (const auto refused = targetControlCharacters(req->record)) {
    writeErr(w, 400, *refused);
    co_return std::nullopt;
  }
  co_return req;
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

asio::awaitable<void> handlePrint(const Config& /*cfg*/, const Services& services, Response& w, Request& r) {
  const std::optional<StreamedPrintRequest> req = co_await readPrintRequest(services, w, r);
  if (!req) {
    co_return;
  }
  const std::optional<PrintSlots::Slot> slot = takePrintSlot(w, services);
  if (!slot) {
    co_return;
  }
  if (!req->data || req->data->empty()) {
    writeErr(w, 400, "data_base64 required");
    co_return;
  }
  const base::Result<printer::Delivery> delivery = co_await dispatchPrint(services, *req->data, req->record);
  writePrintResult(w, delivery);
}

asio::awaitable<void> handleTestPrint(const Config& cfg, const Services& services, Response& w, Request& r) {
  const std::optional<StreamedPrintRequest> read = co_await readPrintRequest(services, w, r);
  if (!read) {
    co_return;
  }
  const std::optional<PrintSlots::Slot> slot = takePrintSlot(w, services);
  if (!slot) {
    co_return;
  }
  const printRequest* req = &read->record;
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
