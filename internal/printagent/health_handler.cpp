// The health route: what pages call to see that the agent runs and is trusted.

#include "printagent/envelope.hpp"
#include "printagent/handlers.hpp"

#include <boost/json.hpp>

namespace printagent {

boost::asio::awaitable<void> handleHealth(const Config& cfg, const Services& /*services*/, Response& w, Request& r) {
  if (!allowMethod(w, r, "GET")) {
    co_return;
  }
  writeOK(w, boost::json::object{
                 {"ok", true}, {"name", "brelin-print"}, {"version", cfg.Version}, {"platform", cfg.Platform}});
}

}  // namespace printagent
