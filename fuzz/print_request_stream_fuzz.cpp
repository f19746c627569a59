// Request bodies read in parts as they arrive: whatever the body and wherever it is cut, the
// stream gives what reading the whole body gives, the record and its data decoded from base64.
//
// The first byte of an input says how many of the bytes after it are part sizes (0 to 7), each
// size being that byte plus one; the parts take those sizes in turn. The rest is the body.

#include "base/base64.hpp"
#include "check.hpp"
#include "printagent/print_request.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

using printagent::printRequest;

bool sameRecord(const printRequest& a, const printRequest& b) {
  return a.ConnType == b.ConnType && a.Address == b.Address && a.Port == b.Port && a.PrinterName == b.PrinterName &&
         a.DataBase64 == b.DataBase64 && a.PaperWidth == b.PaperWidth && a.ShopName == b.ShopName &&
         a.CheckStatus == b.CheckStatus;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) {
    return 0;
  }
  const std::size_t sizeCount = static_cast<unsigned char>(input.front()) % 8;
  if (input.size() < 1 + sizeCount) {
    return 0;
  }
  const std::string_view sizes = input.substr(1, sizeCount);
  const std::string_view body = input.substr(1 + sizeCount);

  printagent::PrintRequestStream stream;
  if (sizes.empty()) {
    stream.write(body);
  }
  for (std::size_t from = 0, turn = 0; !sizes.empty() && from < body.size(); ++turn) {
    const std::size_t part = static_cast<unsigned char>(sizes[turn % sizes.size()]) + std::size_t{1};
    stream.write(body.substr(from, part));
    from += part;
  }
  const std::optional<printagent::StreamedPrintRequest> streamed = stream.finish();

  std::optional<printRequest> whole = printagent::decodePrintRequest(body);
  fuzzcheck::require(streamed.has_value() == whole.has_value(), "a body is refused in parts exactly when it is whole");
  if (!whole) {
    return 0;
  }
  const std::optional<std::string> wholeData = base::DecodeBase64(whole->DataBase64);
  whole->DataBase64.clear();
  fuzzcheck::require(sameRecord(streamed->record, *whole), "a body read in parts gives the record of the whole body");
  fuzzcheck::require(streamed->data == wholeData, "a body read in parts gives the data of the whole body");
  return 0;
}
