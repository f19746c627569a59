#include "httpcore/request_target.hpp"

#include <algorithm>
#include <vector>

namespace httpcore {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the percent escapes of raw into out; false for a bad escape.
bool unescapeInto(std::string_view raw, std::string& out) {
  std::size_t escape = raw.find('%');
  // Most paths have no escape: they go over whole.
  if (escape == std::string_view::npos) {
    out.assign(raw);
    return true;
  }
  out.clear();
  out.reserve(raw.size());
  // The text between escapes goes over whole.
  for (std::size_t i = 0;; escape = raw.find('%', i)) {
    out.append(raw.substr(i, escape - i));
    if (escape == std::string_view::npos) {
      return true;
    }
    if (escape + 2 >= raw.size()) {
      return false;
    }
    const int hi = hexValue(raw[escape + 1]);
    const int lo = hexValue(raw[escape + 2]);
    if (hi < 0 || lo < 0) {
      return false;
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i = escape + 3;
  }
}

// A query component with "+" as a blank and percent escapes decoded.
std::optional<std::string> unescapeQuery(std::string_view raw) {
  std::string plus(raw);
  std::replace(plus.begin(), plus.end(), '+', ' ');
  std::string out;
  if (!unescapeInto(plus, out)) {
    return std::nullopt;
  }
  return out;
}

// Characters that stand for themselves in a URL path.
bool keepInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

// A target's path and query as sent; no value when it is neither in origin form nor in
// absolute form.
struct RawTarget {
  std::string_view path;
  std::string_view query;  // without "?" and without a fragment
};

std::optional<RawTarget> splitTarget(std::string_view target) {
  if (target.empty()) {
    return std::nullopt;
  }
  // Absolute form: drop the scheme and authority. Origin form, what browsers send, starts with
  // "/" and is never searched for a scheme.
  if (target[0] != '/') {
    const auto scheme = target.find("://");
    if (scheme == std::string_view::npos) {
      return std::nullopt;
    }
    const auto pathStart = target.find_first_of("/?", scheme + 3);
    target = pathStart == std::string_view::npos ? std::string_view("/") : target.substr(pathStart);
    if (target[0] == '?') {
      return std::nullopt;
    }
  }
  RawTarget raw{.path = target, .query = {}};
  if (const auto q = target.find('?'); q != std::string_view::npos) {
    raw.path = target.substr(0, q);
    // A fragment never belongs to a request target; browsers do not send one.
    raw.query = target.substr(q + 1);
    raw.query = raw.query.substr(0, raw.query.find('#'));
  }
  return raw;
}

// Whether every percent escape of the path is whole.
bool validEscapes(std::string_view raw) {
  for (std::size_t escape = raw.find('%'); escape != std::string_view::npos; escape = raw.find('%', escape + 3)) {
    if (escape + 2 >= raw.size() || hexValue(raw[escape + 1]) < 0 || hexValue(raw[escape + 2]) < 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<RequestTarget> parseRequestTarget(std::string_view target) {
  const std::optional<RawTarget> raw = splitTarget(target);
  if (!raw) {
    return std::nullopt;
  }
  RequestTarget parsed{.path = {}, .rawQuery = std::string(raw->query)};
  if (!unescapeInto(raw->path, parsed.path)) {
    return std::nullopt;
  }
  return parsed;
}

bool isValidRequestTarget(std::string_view target) {
  const std::optional<RawTarget> raw = splitTarget(target);
  return raw && validEscapes(raw->path);
}

std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view name) {
  while (!rawQuery.empty()) {
    const std::size_t amp = rawQuery.find('&');
    const std::string_view pair = rawQuery.substr(0, amp);
    rawQuery.remove_prefix(amp == std::string_view::npos ? rawQuery.size() : amp + 1);
    const std::size_t eq = pair.find('=');
    const std::optional<std::string> key = unescapeQuery(pair.substr(0, eq));
    if (key && *key == name) {
      return unescapeQuery(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    }
  }
  return std::nullopt;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) {
    return "/";
  }
  const bool trailingSlash = path.back() == '/';
  std::vector<std::string_view> elements;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    const auto next = path.find('/', pos);
    const std::string_view element = path.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    if (element.empty() || element == ".") {
      // repeated slash or current directory: nothing to keep
    } else if (element == "..") {
      if (!elements.empty()) {
        elements.pop_back();
      }
    } else {
      elements.push_back(element);
    }
    if (next == std::string_view::npos) {
      break;
    }
    pos = next + 1;
  }
  std::string out;
  for (const auto element : elements) {
    out.push_back('/');
    out.append(element);
  }
  if (out.empty()) {
    return "/";
  }
  if (trailingSlash) {
    out.push_back('/');
  }
  return out;
}

bool isCleanPath(std::string_view path) {
  if (path.empty() || path[0] != '/') {
    return false;
  }
  // Look at each element between slashes: none may be empty (but the last, for a trailing
  // slash), "." or "..".
  std::size_t start = 1;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view element = path.substr(start, end - start);
    if ((element.empty() && end != path.size()) || element == "." || element == "..") {
      return false;
    }
    start = end + 1;
  }
  return true;
}

std::string redirectLocation(std::string_view cleanedPath, std::string_view rawQuery) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(cleanedPath.size() + rawQuery.size() + 1);
  for (const char ch : cleanedPath) {
    const auto c = static_cast<unsigned char>(ch);
    if (keepInPath(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  if (!rawQuery.empty()) {
    out.push_back('?');
    out.append(rawQuery);
  }
  return out;
}

}  // namespace httpcore
