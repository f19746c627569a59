// The job route: what CUPS made of a USB job the agent submitted.

#include "base/log.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "httpcore/request_target.hpp"
#include "printagent/envelope.hpp"
#include "printagent/handlers.hpp"
#include "printagent/printer/cups_state.hpp"

#include <boost/json.hpp>

#include <string>
#include <vector>

namespace printagent {
namespace asio = boost::asio;
namespace json = boost::json;

// Keeps the order of the items; an empty vector gives an empty array rather than null, so clients
// can iterate the reasons without a check.
json::array jsonStrings(const std::vector<std::string>& items) {
  json::array list;
  for (const std::string& item : items) {
    list.emplace_back(item);
  }
  return list;
}

// Picks the status from the error's cause, not its text: no_such_file_or_directory gives 404, any
// other cause 500.
void writeCupsError(Response& w, const base::Error& error) {
  const bool unknown = error.cause() == boost::system::errc::no_such_file_or_directory;
  writeErr(w, unknown ? 404 : 500, error.message());
}

asio::awaitable<void> handlePrintJob(const Config& /*cfg*/, const Services& services, Response& w,
                                     Request& r) {
  if (!allowMethod(w, r, "GET")) {
    co_return;
  }
  const auto target = httpcore::parseRequestTarget(r.target());
  const std::optional<std::string> id =
      target ? httpcore::queryValue(target->rawQuery, "id") : std::optional<std::string>();
  // An unparsable target, an absent id and a blank one all end as an empty view here and get the
  // same 400. Otherwise the view points into id, which must outlive its use after the co_await.
  const std::string_view trimmed = id ? base::TrimSpace(*id) : std::string_view();
  if (trimmed.empty()) {
    writeErr(w, 400, "id required");
    co_return;
  }
  const base::Result<printer::JobState> job = co_await services.printers.cups().job(std::string(trimmed));
  if (!job) {
    // The id is the client's text, so it is escaped before it reaches the log.
    base::Logf("[job] {}: {}", base::escapeControls(trimmed), job.error().message());
    writeCupsError(w, job.error());
    co_return;
  }
  // The first state and reasons describe the job, the printer_ ones its queue.
  writeOK(w, json::object{{"job", job->job},
                          {"state", job->state},
                          {"reasons", jsonStrings(job->reasons)},
                          {"printer", job->printer},
                          {"printer_state", job->queue.state},
                          {"printer_reasons", jsonStrings(job->queue.reasons)}});
}

}  // namespace printagent
