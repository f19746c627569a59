#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace printagent {

/// The JSON body of /print and /print/test. Every request starts from a fresh record whose
/// strings are empty and integers 0.
struct printRequest {
  std::string ConnType;     ///< "conn_type"
  std::string Address;      ///< "address"
  std::int64_t Port = 0;    ///< "port"
  std::string PrinterName;  ///< "printer_name"
  std::string DataBase64;   ///< "data_base64"
  std::int64_t PaperWidth = 0;  ///< "paper_width", used by the test print only
  std::string ShopName;     ///< "shop_name", used by the test print only
  bool CheckStatus = false;  ///< "check_status": read a network printer's status before the job
};

/// Reads the first JSON value of a request body into a record. Keys match exactly or without
/// regard to case, unknown keys are ignored, a later duplicate wins, null leaves a field as it
/// is, and invalid UTF-8 (or a lone UTF-16 surrogate escape) in strings becomes U+FFFD.
/// Whatever follows the first complete value is not read. No value means the body is not a
/// request record (empty, malformed, not an object, or a field of the wrong type).
std::optional<printRequest> decodePrintRequest(std::string_view body);

/// The refusal of a request whose printer target holds a control character (Unicode Cc: NUL
/// to U+001F, DEL and U+0080 to U+009F) in "conn_type", "address" or "printer_name" once the
/// white space around it is trimmed, which
/// would name one printer to the log and another to the system: "printer_name must not
/// contain control characters". Nothing when the target is clean.
std::optional<std::string> targetControlCharacters(const printRequest& req);

}  // namespace printagent
