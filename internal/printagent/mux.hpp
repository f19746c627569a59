#pragma once

#include "printagent/config.hpp"
#include "printagent/http.hpp"
#include "printagent/services.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <utility>
#include <vector>

namespace printagent {

/// A route's handler: a plain function of the server's settings, its runtime services and the
/// request.
using Route = boost::asio::awaitable<void> (*)(const Config& cfg, const Services& services, Response& w,
                                               Request& r);

/// Exact-path request multiplexer: cleans the path (301 to the clean form, query kept),
/// answers 404 for unknown paths and otherwise calls the route's handler.
class Mux {
 public:
  void Handle(std::string path, Route route);
  boost::asio::awaitable<void> ServeHTTP(const Config& cfg, const Services& services, Response& w,
                                         Request& r) const;

 private:
  std::vector<std::pair<std::string, Route>> routes_;
};

}  // namespace printagent
