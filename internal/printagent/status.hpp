#pragma once

// GET /status: what the person on the phone needs to see of the agent, for people rather than
// pages. It carries no CORS headers, so no other site's page can read it, and it answers only
// requests addressed to the agent itself (host_check.hpp).

#include "printagent/config.hpp"
#include "printagent/http.hpp"
#include "printagent/job_history.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string_view>

namespace printagent {

/// Where the status view reads what it shows.
struct StatusSources {
  const Config& cfg;
  const JobHistory& jobs;
  std::chrono::steady_clock::time_point started;  ///< when the agent started serving
};

/// Answers GET /status: an HTML page when the request accepts text/html, the JSON envelope
/// otherwise; 421 when the Host header is not a name of the agent.
boost::asio::awaitable<void> serveStatus(const StatusSources& sources, Response& w, const Request& r);

/// Whether an Accept header value takes text/html (text/html or text/*, without q=0).
bool acceptsHTML(std::string_view accept);

/// A duration for a person: "45 s", "12 min 5 s", "3 h 4 min", "2 d 3 h".
std::string humanDuration(std::chrono::seconds duration);

}  // namespace printagent
