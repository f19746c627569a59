// The printing routes: /print and /print/test, and the dispatch both end in.

#include "base/base64.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "printagent/envelope.hpp"
#include "printagent/escpos/test_receipt.hpp"
#include "printagent/handlers.hpp"
#include "printagent/print_request.hpp"
#include "printagent/printer/printer.hpp"

#include <boost/json.hpp>

#include <ctime>

namespace printagent {
namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// The answer to a print request once the job went to dispatchPrint: its error text with 400,
// or {"printed": true}.
void writePrintResult(Response& w, const base::Status& status) {
  if (!status) {
    writeErr(w, 400, status.error().message());
    return;
  }
  writeOK(w, json::object{{"printed", true}});
}

}  // namespace

asio::awaitable<base::Status> dispatchPrint(std::string_view data, const printRequest& req) {
  std::string connType = base::ToLower(base::TrimSpace(req.ConnType));
  if (connType.empty()) {
    connType = "lan";
  }
  printer::Config target{.ConnType = std::move(connType),
                         .Address = std::string(base::TrimSpace(req.Address)),
                         .Port = req.Port,
                         .PrinterName = std::string(base::TrimSpace(req.PrinterName))};
  base::Logf("[print] type={} addr={} name={} bytes={}", target.ConnType, target.Address, target.PrinterName,
             data.size());
  co_return co_await printer::Print(target, data);
}

asio::awaitable<void> handlePrint(const Config& /*cfg*/, Response& w, const Request& r) {
  if (!allowMethod(w, r, "POST")) {
    co_return;
  }
  std::optional<printRequest> req = decodePrintRequest(r.body());
  if (!req) {
    writeErr(w, 400, "invalid json");
    co_return;
  }
  if (const auto refused = targetControlCharacters(*req)) {
    writeErr(w, 400, *refused);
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
  const base::Status status = co_await dispatchPrint(*data, *req);
  writePrintResult(w, status);
}

asio::awaitable<void> handleTestPrint(const Config& cfg, Response& w, const Request& r) {
  if (!allowMethod(w, r, "POST")) {
    co_return;
  }
  const std::optional<printRequest> req = decodePrintRequest(r.body());
  if (!req) {
    writeErr(w, 400, "invalid json");
    co_return;
  }
  if (const auto refused = targetControlCharacters(*req)) {
    writeErr(w, 400, *refused);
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
  const base::Status status = co_await dispatchPrint(receipt, *req);
  writePrintResult(w, status);
}

}  // namespace printagent
