#pragma once

#include <cstdint>
#include <memory>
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

/// A request body read as it arrived: the record, whose DataBase64 stays empty, and the print
/// data decoded from "data_base64" in its place.
struct StreamedPrintRequest {
  printRequest record;
  /// The decoded bytes; empty when "data_base64" is absent, null or empty, and no value when
  /// it is not valid base64.
  std::optional<std::string> data;
};

/// Reads a request body in the parts it arrives in, with the rules of decodePrintRequest,
/// decoding the base64 print data as it comes: it holds the decoded bytes and the other fields,
/// never the body or the base64 text. The record and data equal decodePrintRequest of the whole
/// body followed by DecodeBase64 of its DataBase64.
class PrintRequestStream {
 public:
  PrintRequestStream();
  ~PrintRequestStream();
  PrintRequestStream(PrintRequestStream&&) noexcept;
  PrintRequestStream& operator=(PrintRequestStream&&) noexcept;

  /// Reads the next bytes of the body. Bytes after the first complete JSON value, or after the
  /// body has shown itself not to be a request, are not looked at. The work done is in
  /// proportion to the bytes given.
  void write(std::string_view bytes);

  /// Ends the body and hands over what it held: no value exactly when decodePrintRequest gives
  /// none for the whole body. Joins the data gathered in blocks, so with a large print this is
  /// the one call that copies it. Call once; the stream holds nothing afterwards.
  std::optional<StreamedPrintRequest> finish();

  /// How many bytes the stream holds now: the decoded data and the buffers for the record and
  /// for an escape cut across two writes.
  [[nodiscard]] std::size_t held() const;

 private:
  class Reader;
  std::unique_ptr<Reader> reader_;
};

/// The refusal of a request whose printer target holds a control character (Unicode Cc: NUL
/// to U+001F, DEL and U+0080 to U+009F) in "conn_type", "address" or "printer_name" once the
/// white space around it is trimmed, which
/// would name one printer to the log and another to the system: "printer_name must not
/// contain control characters". Nothing when the target is clean.
std::optional<std::string> targetControlCharacters(const printRequest& req);

}  // namespace printagent
