// The JSON writer over arbitrary values built from the input (nested arrays and objects,
// strings of any bytes, integers of both signs, fractions): the output is one strict JSON
// text that reads back as the value with its strings made valid UTF-8, and the characters that
// must not appear raw in a page never do.

#include "base/json_writer.hpp"
#include "check.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

namespace {

namespace json = boost::json;

// Reads building instructions from the input; past its end every read gives zeros.
class Instructions {
 public:
  Instructions(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }

  template <class T>
  T number() {
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) {
      bits = (bits << 8) | byte();
    }
    T value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }

  std::string text() {
    const std::size_t length = byte() % 24;
    std::string out;
    for (std::size_t i = 0; i < length && at_ < size_; ++i) {
      out.push_back(static_cast<char>(byte()));
    }
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// The value to write, and beside it the value the output must read back as.
struct Built {
  json::value written;
  json::value expected;
};

constexpr int kMaxDepth = 6;

// Two keys that differ only in invalid bytes would be written alike; such inputs are left out.
struct Builder {
  Instructions& in;
  bool keysCollide = false;

  Built build(int depth) {
    switch (in.byte() % 8) {
      case 0:
        return {nullptr, nullptr};
      case 1: {
        const bool b = (in.byte() & 1) != 0;
        return {b, b};
      }
      case 2: {
        const auto i = in.number<std::int64_t>();
        return {i, i};
      }
      case 3: {
        const auto u = in.number<std::uint64_t>();
        // A reader keeps an unsigned value that fits the signed range as signed.
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return {u, static_cast<std::int64_t>(u)};
        }
        return {u, u};
      }
      case 4: {
        // Eighths have short exact decimal forms, so the reader's rounding cannot differ
        // from the writer's.
        const double d = static_cast<std::int16_t>(in.number<std::uint64_t>()) / 8.0;
        return {d, d};
      }
      case 5: {
        std::string s = in.text();
        std::string repaired = fuzzcheck::repairUTF8(s);
        return {json::string(s), json::string(repaired)};
      }
      case 6: {
        json::array written;
        json::array expected;
        const int count = depth < kMaxDepth ? in.byte() % 6 : 0;
        for (int i = 0; i < count; ++i) {
          Built element = build(depth + 1);
          written.push_back(std::move(element.written));
          expected.push_back(std::move(element.expected));
        }
        return {std::move(written), std::move(expected)};
      }
      default: {
        json::object written;
        json::object expected;
        const int count = depth < kMaxDepth ? in.byte() % 6 : 0;
        for (int i = 0; i < count; ++i) {
          const std::string key = in.text();
          Built member = build(depth + 1);
          if (written.contains(key)) {
            continue;
          }
          const std::string repaired = fuzzcheck::repairUTF8(key);
          if (expected.contains(repaired)) {
            keysCollide = true;
          }
          written[key] = std::move(member.written);
          expected[repaired] = std::move(member.expected);
        }
        return {std::move(written), std::move(expected)};
      }
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Instructions in(data, size);
  Builder builder{in};
  const Built value = builder.build(0);
  if (builder.keysCollide) {
    return -1;
  }

  const std::string out = base::WriteJSON(value.written);
  fuzzcheck::require(!out.empty() && out.back() == '\n', "the text ends with one newline");
  const std::string_view text(out.data(), out.size() - 1);
  fuzzcheck::require(text.find_first_of("<>&\n") == std::string_view::npos, "no raw <, >, & or newline");
  fuzzcheck::require(text.find("\u2028") == std::string_view::npos && text.find("\u2029") == std::string_view::npos,
                     "no raw line or paragraph separator");

  boost::system::error_code ec;
  json::parse_options strict;
  strict.max_depth = kMaxDepth + 2;
  const json::value read = json::parse(text, ec, {}, strict);
  fuzzcheck::require(!ec, "the output is strict JSON");
  fuzzcheck::require(read == value.expected, "the output reads back as the value");
  return 0;
}
