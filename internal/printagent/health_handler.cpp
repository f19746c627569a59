// The health route: what pages call to see that the agent runs and is trusted.

#include "printagent/envelope.hpp"
#include "printagent/handlers.hpp"

#include <boost/json.hpp>

namespace printagent {

boost::asio::awaitable<void> handleHealth(const Config& cfg, const Services& /*services*/, Response& w, Request& r) {
  if (!allowMethod(w, r, "GET")) {
    co_return;
  }
  // The answer is the same for the agent's whole run: each io thread writes it once and keeps
  // it, for the settings it was written for.
  thread_local struct {
    std::string version;
    std::string platform;
    Response answer;
  } kept;
  if (kept.answer.body().empty() || kept.version != cfg.Version || kept.platform != cfg.Platform) {
    kept.version = cfg.Version;
    kept.platform = cfg.Platform;
    kept.answer = Response();
    writeOK(kept.answer, boost::json::object{{"ok", true},
                                             {"name", "brelin-print"},
                                             {"version", cfg.Version},
                                             {"platform", cfg.Platform}});
  }
  w.set(http::field::content_type, kept.answer[http::field::content_type]);
  w.body() = kept.answer.body();
}

}  // namespace printagent
