// Decoding of /print and /print/test bodies: any body decodes to a record of valid UTF-8 or to
// nothing, and a decoded record written back as JSON decodes to the same record.

#include "base/base64.hpp"
#include "base/json_writer.hpp"
#include "check.hpp"
#include "printagent/print_request.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <string_view>

namespace {

using printagent::printRequest;

bool sameRecord(const printRequest& a, const printRequest& b) {
  return a.ConnType == b.ConnType && a.Address == b.Address && a.Port == b.Port && a.PrinterName == b.PrinterName &&
         a.DataBase64 == b.DataBase64 && a.PaperWidth == b.PaperWidth && a.ShopName == b.ShopName;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::optional<printRequest> req = printagent::decodePrintRequest(body);
  if (!req) {
    return 0;
  }
  for (const std::string* text : {&req->ConnType, &req->Address, &req->PrinterName, &req->DataBase64, &req->ShopName}) {
    fuzzcheck::require(fuzzcheck::isUTF8(*text), "decoded strings are valid UTF-8");
  }
  // The handler decodes the data next; whatever the text, that must not fail badly.
  (void)base::DecodeBase64(req->DataBase64);

  const std::string written = base::WriteJSON(boost::json::object{
      {"conn_type", req->ConnType},
      {"address", req->Address},
      {"port", req->Port},
      {"printer_name", req->PrinterName},
      {"data_base64", req->DataBase64},
      {"paper_width", req->PaperWidth},
      {"shop_name", req->ShopName},
  });
  const std::optional<printRequest> again = printagent::decodePrintRequest(written);
  fuzzcheck::require(again.has_value(), "a written record decodes");
  fuzzcheck::require(sameRecord(*req, *again), "a written record decodes to itself");
  return 0;
}
