#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace httpcore {

/// The parts of a request target that routing needs.
struct RequestTarget {
  std::string path;      ///< percent-decoded path
  std::string rawQuery;  ///< the query string as sent, without "?"
};

/// Splits an origin-form ("/a?b") or absolute-form ("http://host/a?b") request target and
/// decodes the path. No value when the target is malformed (bad escape, no leading "/").
std::optional<RequestTarget> parseRequestTarget(std::string_view target);

/// Whether parseRequestTarget takes the target, without decoding it.
bool isValidRequestTarget(std::string_view target);

/// The value of the first query parameter with the given name ("id" in "a=1&id=Q-2"), with
/// percent escapes and "+" decoded; no value when the name is absent or its value is badly
/// escaped.
std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view name);

/// The clean form of a path: a leading "/", no repeated slashes, no "." or ".." elements;
/// a trailing slash is kept.
std::string cleanPath(std::string_view path);

/// Whether the path is already in clean form (cleanPath would return it unchanged).
bool isCleanPath(std::string_view path);

/// The Location of a redirect to a cleaned path: the path escaped for a URL, then "?" and
/// the query when there is one.
std::string redirectLocation(std::string_view cleanedPath, std::string_view rawQuery);

}  // namespace httpcore
