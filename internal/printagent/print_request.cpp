#include "printagent/print_request.hpp"

#include "base/base64.hpp"
#include "base/memory.hpp"
#include "base/strings.hpp"
#include "base/utf8.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>
#include <vector>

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
// rules read it as U+FFFD. The scanner rewrites each such escape to \ufffd before parsing, in a
// copy made only when one is found. The rewrite keeps every length, so the parse is otherwise
// the same. It reads a body whole or in parts: an escape too near the end of a part to be told
// is left for the next part.
class LoneSurrogateScanner {
 public:
  // The longest escape the scanner looks at: a surrogate pair, \ud83d\ude00.
  static constexpr std::size_t kLongestEscape = 12;

  // Scans the next part of the body; when it finds a lone surrogate escape, repaired becomes a
  // copy of text with each rewritten. Returns how much of text it scanned: all of it when the
  // body ends with text, otherwise up to an escape that bytes still to come may decide.
  std::size_t scan(std::string_view text, bool last, std::optional<std::string>& repaired) {
    // Only quotes and, in a string, backslashes matter: the next of each is found with a fast
    // search (memchr) and kept until the scan passes it, so every byte is searched once however
    // the two alternate.
    std::size_t quote = text.find('"');
    std::size_t backslash = text.find('\\');
    std::size_t i = 0;
    for (;;) {
      if (quote < i) {
        quote = text.find('"', i);
      }
      if (backslash < i) {
        backslash = text.find('\\', i);
      }
      i = inString_ ? std::min(quote, backslash) : quote;
      if (i == std::string_view::npos) {
        return text.size();
      }
      if (i == quote) {
        inString_ = !inString_;
        ++i;
        continue;
      }
      if (!last && text.size() - i < kLongestEscape) {
        return i;
      }
      // An escape: a surrogate in \uXXXX form is the only kind looked at.
      if (i + 1 >= text.size() || text[i + 1] != 'u') {
        i += 2;
        continue;
      }
      const long unit = hex4(text, i + 2);
      if (unit < 0xD800 || unit > 0xDFFF) {
        i += 2;
        continue;
      }
      if (unit <= 0xDBFF && text.substr(i + 6, 2) == "\\u") {
        const long low = hex4(text, i + 8);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 12;
          continue;
        }
      }
      if (!repaired) {
        repaired.emplace(text);
      }
      repaired->replace(i + 2, 4, "fffd");
      i += 6;
    }
  }

 private:
  // The value of the four hex digits at text[at], or -1 when there are no such digits.
  static long hex4(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) {
      return -1;
    }
    long value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      const char c = text[i];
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
  }

  bool inString_ = false;
};

// The print data of a body read in parts: the base64 text of "data_base64" decoded as it
// arrives. The bytes go into blocks that are never reallocated, so a large print grows without
// copying what it already holds; the blocks grow from 4 KiB to 1 MiB, so a small print takes
// little. A block's memory is written only by the decoder, never cleared first.
class StreamedData {
 public:
  // The next part of a "data_base64" string. The first part after an ended string begins new
  // data in place of the old: a later duplicate wins.
  void append(std::string_view text) {
    if (!open_) {
      *this = StreamedData();
      open_ = true;
    }
    while (valid_ && !text.empty()) {
      // A part of n characters adds at most n / 4 * 3 + 3 bytes.
      Block& block = blockWithRoom(6);
      const std::size_t n = std::min(text.size(), (block.capacity - block.size - 3) / 3 * 4);
      valid_ = decoder_.write(text.substr(0, n), block.bytes.get() + block.size, block.size);
      text.remove_prefix(n);
    }
    if (!valid_) {
      blocks_.clear();
    }
  }

  // The string ended.
  void end() {
    std::string last;
    valid_ = decoder_.finish(last) && valid_;
    open_ = false;
    if (!valid_) {
      blocks_.clear();
    } else if (!last.empty()) {
      Block& block = blockWithRoom(last.size());
      std::copy(last.begin(), last.end(), block.bytes.get() + block.size);
      block.size += last.size();
    }
  }

  // The data joined into one string, each block freed once copied; no value when the text was
  // not valid base64.
  std::optional<std::string> take() {
    if (!valid_) {
      return std::nullopt;
    }
    // Freed blocks stay with the allocator for reuse. Those of a large print give their pages
    // back to the system now, so that the print holds its data once and not twice while it
    // waits for its printer. A smaller print's blocks stay mapped, as free() keeps a few MiB at
    // the top of a heap: the next print writes them without faulting fresh pages in, and the
    // agent gives them back once it is quiet.
    const bool release = held() > kKeptMapped;
    std::vector<Block> blocks = std::move(blocks_);
    std::size_t size = 0;
    for (const Block& block : blocks) {
      size += block.size;
    }
    std::string data;
    data.reserve(size);
    for (Block& block : blocks) {
      data.append(block.bytes.get(), block.size);
      if (release) {
        base::releasePages(block.bytes.get(), block.capacity);
      }
      block.bytes.reset();
    }
    return data;
  }

  [[nodiscard]] std::size_t held() const {
    std::size_t bytes = 0;
    for (const Block& block : blocks_) {
      bytes += block.capacity;
    }
    return bytes;
  }

 private:
  static constexpr std::size_t kFirstBlock = std::size_t{4} << 10;
  static constexpr std::size_t kLargestBlock = std::size_t{1} << 20;
  // Blocks of at most this much in all stay mapped once freed.
  static constexpr std::size_t kKeptMapped = std::size_t{4} << 20;

  struct Block {
    std::unique_ptr<char[]> bytes;  // uninitialised: bytes past size are never read
    std::size_t size = 0;
    std::size_t capacity = 0;
  };

  // The last block, or a new one when the last has less than `bytes` left.
  Block& blockWithRoom(std::size_t bytes) {
    if (blocks_.empty() || blocks_.back().capacity - blocks_.back().size < bytes) {
      const std::size_t doublings = std::min<std::size_t>(blocks_.size(), 8);
      const std::size_t capacity = std::min(kFirstBlock << doublings, kLargestBlock);
      // new char[] leaves the bytes as they are; std::make_unique would clear them.
      blocks_.push_back(Block{.bytes = std::unique_ptr<char[]>(new char[capacity]), .capacity = capacity});
    }
    return blocks_.back();
  }

  base::Base64Decoder decoder_;
  std::vector<Block> blocks_;
  bool open_ = false;
  bool valid_ = true;
};

// No key longer than this names a field: folding turns at most three bytes into one.
constexpr std::size_t kLongestFieldKey = [] {
  std::size_t longest = 0;
  for (const auto& field : kFields) {
    longest = std::max(longest, field.first.size());
  }
  return longest * 3;
}();

// Receives the parser's events and fills the record. Depth 0 is the top-level value, depth 1
// the members of the top-level object; anything deeper belongs to an ignored member.
// When given StreamedData, the reader decodes "data_base64" into it as the text arrives and leaves
// the record's DataBase64 empty.
class RecordReader {
 public:
  explicit RecordReader(StreamedData* streamed = nullptr) : streamed_(streamed) {}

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
    // Past the longest key that can name a field, the rest of a key is not kept.
    if (depth_ == 1 && key_.size() <= kLongestFieldKey) {
      key_.append(part.data(), std::min(part.size(), kLongestFieldKey + 1 - key_.size()));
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
      if (streamsData()) {
        streamed_->append({part.data(), part.size()});
      } else {
        text_.append(part.data(), part.size());
      }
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
    if (streamsData()) {
      streamed_->append({part.data(), part.size()});
      streamed_->end();
      return true;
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

  // How deep the parser is: 0 outside the top-level value.
  [[nodiscard]] std::size_t depth() const { return depth_; }

  // The bytes the record and the unfinished key and text hold.
  [[nodiscard]] std::size_t held() const {
    std::size_t bytes = key_.capacity() + text_.capacity();
    for (const std::string* text :
         {&record.ConnType, &record.Address, &record.PrinterName, &record.DataBase64, &record.ShopName}) {
      bytes += text->capacity();
    }
    return bytes;
  }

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

  [[nodiscard]] bool streamsData() const { return streamed_ != nullptr && field_ == Field::kDataBase64; }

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

  StreamedData* streamed_;
  std::size_t depth_ = 0;
  Field field_ = Field::kUnknown;
  std::string key_;
  std::string text_;
};

json::parse_options requestParseOptions() {
  json::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_invalid_utf8 = true;
  return options;
}

}  // namespace

std::optional<printRequest> decodePrintRequest(std::string_view body) {
  std::optional<std::string> repaired;
  LoneSurrogateScanner().scan(body, true, repaired);
  const std::string_view text = repaired ? std::string_view(*repaired) : body;

  json::basic_parser<RecordReader> parser(requestParseOptions());
  error_code ec;
  // Stops after the first complete value; the rest of the body is never looked at.
  parser.write_some(false, text.data(), text.size(), ec);
  if (ec || !parser.done()) {
    return std::nullopt;
  }
  return std::move(parser.handler().record);
}

// The parser and what it fills, in one place in memory: the parser's handler points at the data.
class PrintRequestStream::Reader {
 public:
  Reader() : parser_(requestParseOptions(), &data_) {}

  // At the end of each write the parser leaves and, at the next, enters again every level of
  // nesting still open. Past this depth, writes of less than kGatherBytes are gathered first,
  // so a deeply nested body sent in small parts costs no more than it does whole.
  static constexpr std::size_t kShallowDepth = 32;
  static constexpr std::size_t kGatherBytes = 4096;

  void write(std::string_view bytes) {
    if (stopped()) {
      return;
    }
    if (parser_.handler().depth() > kShallowDepth && unread_.size() + bytes.size() < kGatherBytes) {
      unread_.append(bytes);
      return;
    }
    if (!unread_.empty()) {
      // What waits from earlier writes, with enough of these bytes to decide an escape cut at
      // its end.
      std::string pending = std::move(unread_);
      unread_.clear();
      const std::size_t earlier = pending.size();
      const std::size_t added = std::min(bytes.size(), LoneSurrogateScanner::kLongestEscape);
      pending.append(bytes.substr(0, added));
      const std::size_t scanned = scanAndRead(pending, false);
      if (scanned < earlier) {
        // Too few bytes came to decide the escape: all of them wait with it.
        unread_ = pending.substr(scanned);
        return;
      }
      bytes.remove_prefix(scanned - earlier);
    }
    const std::size_t scanned = scanAndRead(bytes, false);
    unread_.assign(bytes.substr(scanned));
  }

  std::optional<StreamedPrintRequest> finish() {
    if (!stopped()) {
      scanAndRead(unread_, true);
    }
    if (!stopped()) {
      parser_.write_some(false, nullptr, 0, ec_);
    }
    if (ec_ || !parser_.done()) {
      return std::nullopt;
    }
    return StreamedPrintRequest{std::move(parser_.handler().record), data_.take()};
  }

  [[nodiscard]] std::size_t held() const { return unread_.capacity() + data_.held() + parser_.handler().held(); }

 private:
  // The first value is complete, or the body is not a request: nothing more is read.
  [[nodiscard]] bool stopped() const { return ec_ || parser_.done(); }

  // Scans text for lone surrogate escapes and has the parser read what it scanned, each such
  // escape read as \ufffd. Returns how much of text was scanned.
  std::size_t scanAndRead(std::string_view text, bool last) {
    std::optional<std::string> repaired;
    const std::size_t scanned = scanner_.scan(text, last, repaired);
    read((repaired ? std::string_view(*repaired) : text).substr(0, scanned));
    return scanned;
  }

  void read(std::string_view text) {
    if (!text.empty() && !stopped()) {
      parser_.write_some(true, text.data(), text.size(), ec_);
    }
  }

  StreamedData data_;
  json::basic_parser<RecordReader> parser_;
  LoneSurrogateScanner scanner_;
  // Bytes written that the parser has not read: an escape cut by the end of a write, or small
  // writes gathered while the body is nested deep.
  std::string unread_;
  error_code ec_;
};

PrintRequestStream::PrintRequestStream() : reader_(std::make_unique<Reader>()) {}
PrintRequestStream::~PrintRequestStream() = default;
PrintRequestStream::PrintRequestStream(PrintRequestStream&&) noexcept = default;
PrintRequestStream& PrintRequestStream::operator=(PrintRequestStream&&) noexcept = default;

void PrintRequestStream::write(std::string_view bytes) {
  if (reader_) {
    reader_->write(bytes);
  }
}

std::optional<StreamedPrintRequest> PrintRequestStream::finish() {
  if (!reader_) {
    return std::nullopt;
  }
  const std::unique_ptr<Reader> reader = std::move(reader_);
  return reader->finish();
}

std::size_t PrintRequestStream::held() const { return reader_ ? reader_->held() : 0; }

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
