#include "printagent/print_request.hpp"

#include "base/strings.hpp"
#include "base/utf8.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <array>
#include <utility>

namespace printagent {
namespace {

namespace json = boost::json;
using boost::system::error_code;

// Deepest nesting accepted in a body, the top-level object counting as one level.
constexpr std::size_t kMaxDepth = 10000;

enum class Field {
  kUnknown,
  kConnType,
  kAddress,
  kPort,
  kPrinterName,
  kDataBase64,
  kPaperWidth,
  kShopName,
  kCheckStatus,
};

constexpr std::array<std::pair<std::string_view, Field>, 8> kFields{{
    {"conn_type", Field::kConnType},
    {"address", Field::kAddress},
    {"port", Field::kPort},
    {"printer_name", Field::kPrinterName},
    {"data_base64", Field::kDataBase64},
    {"paper_width", Field::kPaperWidth},
    {"shop_name", Field::kShopName},
    {"check_status", Field::kCheckStatus},
}};

// A key folded for matching without regard to case: ASCII letters lower-cased, and the two
// non-ASCII letters whose simple case folding reaches an ASCII letter (KELVIN SIGN to k, LATIN
// SMALL LETTER LONG S to s) replaced by it. Everything else stays, so it cannot match.
std::string foldKey(std::string_view key) {
  std::string folded;
  folded.reserve(key.size());
  while (!key.empty()) {
    const base::DecodedRune r = base::DecodeRune(key);
    if (r.rune == U'\u212A') {
      folded.push_back('k');
    } else if (r.rune == U'\u017F') {
      folded.push_back('s');
    } else if (r.rune >= 'A' && r.rune <= 'Z') {
      folded.push_back(static_cast<char>(r.rune - 'A' + 'a'));
    } else {
      folded.append(key.substr(0, r.width));
    }
    key.remove_prefix(r.width);
  }
  return folded;
}

Field fieldFor(std::string_view key) {
  for (const auto& [name, field] : kFields) {
    if (key == name) {
      return field;
    }
  }
  const std::string folded = foldKey(key);
  for (const auto& [name, field] : kFields) {
    if (folded == name) {
      return field;
    }
  }
  return Field::kUnknown;
}

bool isIntegerField(Field field) { return field == Field::kPort || field == Field::kPaperWidth; }

// Boost.JSON refuses a \u escape of a UTF-16 surrogate that is not half of a pair; the request
// rules read it as U+FFFD. Each such escape is rewritten to \ufffd before parsing, in a copy made
// only when one is found. The rewrite keeps every length, so the parse is otherwise the same.
std::optional<std::string> replaceLoneSurrogateEscapes(std::string_view body) {
  const auto hex4 = [&](std::size_t at) -> long {
    if (at + 4 > body.size()) {
      return -1;
    }
    long value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      const char c = body[i];
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) {
        return -1;
      }
      value = value * 16 + digit;
    }
    return value;
  };

  std::optional<std::string> repaired;
  bool inString = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (!inString || c != '\\') {
      if (c == '"') {
        inString = !inString;
      }
      continue;
    }
    // An escape: a surrogate in \uXXXX form is the only kind looked at.
    if (i + 1 >= body.size() || body[i + 1] != 'u') {
      ++i;
      continue;
    }
    const long unit = hex4(i + 2);
    if (unit < 0xD800 || unit > 0xDFFF) {
      i += 1;
      continue;
    }
    if (unit <= 0xDBFF && body.substr(i + 6, 2) == "\\u") {
      const long low = hex4(i + 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 11;
        continue;
      }
    }
    if (!repaired) {
      repaired.emplace(body);
    }
    repaired->replace(i + 2, 4, "fffd");
    i += 5;
  }
  return repaired;
}

// Receives the parser's events and fills the record. Depth 0 is the top-level value, depth 1
// the members of the top-level object; anything deeper belongs to an ignored member.
class RecordReader {
 public:
  constexpr static std::size_t max_object_size = static_cast<std::size_t>(-1);
  constexpr static std::size_t max_array_size = static_cast<std::size_t>(-1);
  constexpr static std::size_t max_key_size = static_cast<std::size_t>(-1);
  constexpr static std::size_t max_string_size = static_cast<std::size_t>(-1);

  printRequest record;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code& ec) { return enter(depth_ == 0, ec); }
  bool on_object_end(std::size_t, error_code&) { return leave(); }
  bool on_array_begin(error_code& ec) { return enter(false, ec); }
  bool on_array_end(std::size_t, error_code&) { return leave(); }

  bool on_key_part(json::string_view part, std::size_t, error_code&) {
    if (depth_ == 1) {
      key_.append(part.data(), part.size());
    }
    return true;
  }
  bool on_key(json::string_view part, std::size_t n, error_code& ec) {
    on_key_part(part, n, ec);
    if (depth_ == 1) {
      field_ = fieldFor(key_);
      key_.clear();
    }
    return true;
  }

  bool on_string_part(json::string_view part, std::size_t, error_code&) {
    if (depth_ == 1 && stringField() != nullptr) {
      text_.append(part.data(), part.size());
    }
    return true;
  }
  bool on_string(json::string_view part, std::size_t n, error_code& ec) {
    if (!wanted()) {
      return depth_ > 0 || fail(ec);
    }
    std::string* target = stringField();
    if (target == nullptr) {
      return fail(ec);
    }
    // A string that came in one piece (the usual case, print data included) is copied once;
    // one that came in parts is taken whole from where the parts were gathered.
    if (text_.empty()) {
      target->assign(part.data(), part.size());
    } else {
      on_string_part(part, n, ec);
      *target = std::move(text_);
      text_.clear();
    }
    base::MakeValidUTF8(*target);
    return true;
  }

  bool on_number_part(json::string_view, error_code&) { return true; }
  // Only a number without fraction or exponent that fits 64 signed bits arrives here.
  bool on_int64(std::int64_t value, json::string_view, error_code& ec) {
    if (!wanted()) {
      return depth_ > 0 || fail(ec);
    }
    if (!isIntegerField(field_)) {
      return fail(ec);
    }
    (field_ == Field::kPort ? record.Port : record.PaperWidth) = value;
    return true;
  }
  // Integers past the signed range, fractions and exponents fit no field.
  bool on_uint64(std::uint64_t, json::string_view, error_code& ec) { return scalarWithoutField(ec); }
  bool on_double(double, json::string_view, error_code& ec) { return scalarWithoutField(ec); }
  bool on_bool(bool value, error_code& ec) {
    if (wanted() && field_ == Field::kCheckStatus) {
      record.CheckStatus = value;
      return true;
    }
    return scalarWithoutField(ec);
  }
  // null leaves the field as it is; a top-level null is an empty record.
  bool on_null(error_code&) { return true; }

  bool on_comment_part(json::string_view, error_code&) { return true; }
  bool on_comment(json::string_view, error_code&) { return true; }

 private:
  static bool fail(error_code& ec) {
    ec = json::error::syntax;
    return false;
  }

  // A value for a known member of the top-level object.
  [[nodiscard]] bool wanted() const { return depth_ == 1 && field_ != Field::kUnknown; }

  bool scalarWithoutField(error_code& ec) {
    if (depth_ == 0 || wanted()) {
      return fail(ec);
    }
    return true;
  }

  // The top level must be an object; below it a container is only welcome as an unknown member.
  bool enter(bool allowedAtTop, error_code& ec) {
    if ((depth_ == 0 && !allowedAtTop) || wanted()) {
      return fail(ec);
    }
    ++depth_;
    return true;
  }
  bool leave() {
    --depth_;
    return true;
  }

  // The text member the current key names; none for an integer or unknown member.
  std::string* stringField() {
    switch (field_) {
      case Field::kConnType:
        return &record.ConnType;
      case Field::kAddress:
        return &record.Address;
      case Field::kPrinterName:
        return &record.PrinterName;
      case Field::kDataBase64:
        return &record.DataBase64;
      case Field::kShopName:
        return &record.ShopName;
      default:
        return nullptr;
    }
  }

  std::size_t depth_ = 0;
  Field field_ = Field::kUnknown;
  std::string key_;
  std::string text_;
};

}  // namespace

std::optional<printRequest> decodePrintRequest(std::string_view body) {
  const std::optional<std::string> repaired = replaceLoneSurrogateEscapes(body);
  const std::string_view text = repaired ? std::string_view(*repaired) : body;

  json::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_invalid_utf8 = true;
  json::basic_parser<RecordReader> parser(options);
  error_code ec;
  // Stops after the first complete value; the rest of the body is never looked at.
  parser.write_some(false, text.data(), text.size(), ec);
  if (ec || !parser.done()) {
    return std::nullopt;
  }
  return std::move(parser.handler().record);
}

namespace {

bool hasControlCharacter(std::string_view text) {
  while (!text.empty()) {
    const base::DecodedRune decoded = base::DecodeRune(text);
    const char32_t c = decoded.rune;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      return true;
    }
    text.remove_prefix(decoded.width);
  }
  return false;
}

}  // namespace

std::optional<std::string> targetControlCharacters(const printRequest& req) {
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"conn_type", &req.ConnType}, {"address", &req.Address}, {"printer_name", &req.PrinterName}};
  for (const auto& [name, value] : fields) {
    // White space around a value is trimmed before use, so only what stays counts.
    if (hasControlCharacter(base::TrimSpace(*value))) {
      return std::string(name) + " must not contain control characters";
    }
  }
  return std::nullopt;
}

}  // namespace printagent
