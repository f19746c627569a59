#pragma once

#include "printagent/config.hpp"
#include "printagent/http.hpp"
#include "printagent/services.hpp"
#include "httpcore/request_target.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace printagent {

/// A route's handler: a plain function of the server's settings, its runtime services and the
/// request.
using Route = boost::asio::awaitable<void> (*)(const Config& cfg, const Services& services, Response& w,
                                               Request& r);

/// Exact-path request multiplexer: cleans the path (301 to the clean form, query kept),
/// answers 404 for unknown paths and otherwise picks the route's handler.
class Mux {
 public:
  void Handle(std::string path, Route route);
  /// The route for the request's target (parsed: no value for a malformed one), for the caller
  /// to run; null when the multiplexer answered the request itself (redirect or 404).
  [[nodiscard]] Route match(const std::optional<httpcore::RequestTarget>& target, Response& w,
                            const Request& r) const;

 private:
  std::vector<std::pair<std::string, Route>> routes_;
};

}  // namespace printagent
