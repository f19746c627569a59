#include "base/json_writer.hpp"

#include "base/utf8.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <array>
#include <vector>

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendValue(std::string& out, const boost::json::value& value);

void appendObject(std::string& out, const boost::json::object& object) {
  // Members in ascending byte order of their keys; the agent's objects are small, so an
  // insertion sort on the stack serves them without allocating.
  constexpr std::size_t kSmall = 16;
  std::array<const boost::json::key_value_pair*, kSmall> small{};
  std::vector<const boost::json::key_value_pair*> large;
  const boost::json::key_value_pair** members = small.data();
  if (object.size() > kSmall) {
    large.resize(object.size());
    members = large.data();
  }
  std::size_t count = 0;
  for (const auto& member : object) {
    // boost::json::string_view compares bytes as unsigned chars, like Go's string ordering.
    std::size_t at = count++;
    while (at > 0 && member.key() < members[at - 1]->key()) {
      members[at] = members[at - 1];
      --at;
    }
    members[at] = &member;
  }
  out.push_back('{');
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) {
      out.push_back(',');
    }
    AppendJSONString(out, members[i]->key());
    out.push_back(':');
    appendValue(out, members[i]->value());
  }
  out.push_back('}');
}

void appendValue(std::string& out, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += value.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: out += fmt::format("{}", value.get_int64()); break;
    case boost::json::kind::uint64: out += fmt::format("{}", value.get_uint64()); break;
    case boost::json::kind::double_: out += boost::json::serialize(value); break;
    case boost::json::kind::string: AppendJSONString(out, value.get_string()); break;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value.get_array()) {
        if (!first) {
          out.push_back(',');
        }
        first = false;
        appendValue(out, element);
      }
      out.push_back(']');
      break;
    }
    case boost::json::kind::object: appendObject(out, value.get_object()); break;
  }
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view text) {
  out.push_back('"');
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text.front());
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      text.remove_prefix(1);
      continue;
    }
    const DecodedRune r = DecodeRune(text);
    if (r.rune == kInvalidRune && r.width == 1) {
      out += "\\ufffd";
    } else if (r.rune == 0x2028 || r.rune == 0x2029) {
      out += r.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.substr(0, r.width));
    }
    text.remove_prefix(r.width);
  }
  out.push_back('"');
}

void AppendJSON(std::string& out, const boost::json::value& value) { appendValue(out, value); }

std::string WriteJSON(const boost::json::value& value) {
  std::string out;
  appendValue(out, value);
  out.push_back('\n');
  return out;
}

}  // namespace base
