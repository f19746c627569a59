// Job and queue state through libcups. Its calls block on the scheduler, so they run on the
// reader's worker thread and their results are posted back to the asking coroutine's executor;
// no io thread ever waits on CUPS.
#include "printagent/printer/cups_state.hpp"

#include "printagent/printer/cups_command.hpp"
#include "printagent/printer/cups_library.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <cups/cups.h>
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <chrono>
#include <exception>
#include <memory>
#include <string_view>
#include <utility>

#include <strings.h>

namespace printer {
namespace asio = boost::asio;
using boost::system::errc::make_error_code;
namespace errc = boost::system::errc;

namespace {

// Runs a blocking question to CUPS on the worker and resumes the caller on its own executor;
// what the question throws becomes its error.
template <class T>
asio::awaitable<base::Result<T>> onCupsWorker(base::WorkerPool& worker, base::Result<T> (*ask)(const std::string&),
                                              std::string subject) {
  // The question may hold subject by reference because it lives in this coroutine's frame, which
  // stays suspended while run is awaited.
  auto question = [ask, &subject]() -> base::Result<T> {
    try {
      return ask(subject);
    } catch (...) {
      return base::Error(base::ExceptionText(std::current_exception()));
    }
  };
  co_return co_await worker.run(question);
}

// The deleters carry the function pointer because libcups is not linked, so each handle must be
// built together with its deleter. unique_ptr skips the deleter for null, so a failed connection
// needs no check there.
struct HTTPClose {
  decltype(&::httpClose) close;
  void operator()(http_t* http) const noexcept { close(http); }
};
struct IPPDelete {
  decltype(&::ippDelete) deleteMessage;
  void operator()(ipp_t* ipp) const noexcept { deleteMessage(ipp); }
};
using HTTPConnection = std::unique_ptr<http_t, HTTPClose>;
using IPPMessage = std::unique_ptr<ipp_t, IPPDelete>;

// A connection to the scheduler the command-line tools use (CUPS_SERVER, client.conf or the
// local default), read afresh for each request.
base::Result<HTTPConnection> connectScheduler(const CupsLibrary& cups) {
  // Null drops the server name libcups has kept, so that the next call works it out again; without
  // this a changed CUPS_SERVER would go unnoticed.
  cups.setServer(nullptr);
  const std::string server = cups.server();
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(cupsCommandLimit());
  // The 1 asks for a blocking connection. The limit here covers connecting only and is in
  // milliseconds, 30000 by default.
  HTTPConnection http(cups.connect(server.c_str(), cups.port(), nullptr, AF_UNSPEC, cups.encryption(), 1,
                                   static_cast<int>(limit.count()), nullptr),
                      HTTPClose{cups.close});
  if (!http) {
    // errno is read before another call can overwrite it. It only feeds the text; the cause given
    // to the caller is connection_refused whatever the system reported.
    const std::error_code cause(errno, std::generic_category());
    return base::Error(fmt::format("cannot reach the CUPS scheduler at {}: {}", server, cause.message()),
                       make_error_code(errc::connection_refused));
  }
  // This limit is in seconds, 30.0 by default, and covers the waits after connecting. With no
  // callback a timeout fails the request instead of asking whether to wait longer.
  cups.setTimeout(http.get(), std::chrono::duration<double>(cupsCommandLimit()).count(), nullptr, nullptr);
  return http;
}

// Sends one IPP request and gives the answer; "not found" keeps a cause of its own.
base::Result<IPPMessage> send(const CupsLibrary& cups, http_t* http, ipp_t* request, std::string_view what) {
  cups.addString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cups.user());
  // doRequest frees the request whether it succeeds or not, so callers pass a raw pointer and must
  // not touch it afterwards.
  IPPMessage answer(cups.doRequest(http, request, "/"), IPPDelete{cups.deleteMessage});
  // libcups keeps only the latest status, so it is read before the next request replaces it.
  const ipp_status_t status = cups.lastError();
  if (status == IPP_STATUS_ERROR_NOT_FOUND) {
    return base::Error(fmt::format("{} not found", what), make_error_code(errc::no_such_file_or_directory));
  }
  // Statuses up to this one are IPP's success range, so an answer that merely ignored some
  // attribute is still accepted. A null answer means that no usable reply came back.
  if (!answer || status > IPP_STATUS_OK_EVENTS_COMPLETE) {
    return base::Error(fmt::format("CUPS: {}", cups.lastErrorString()), make_error_code(errc::io_error));
  }
  return answer;
}

// Copies the values, so they outlive the answer. A missing attribute has a count of 0 and gives an
// empty list; IPP_TAG_ZERO accepts whatever value type the scheduler used.
std::vector<std::string> strings(const CupsLibrary& cups, ipp_t* answer, const char* name) {
  std::vector<std::string> values;
  ipp_attribute_t* attribute = cups.findAttribute(answer, name, IPP_TAG_ZERO);
  for (int i = 0; i < cups.getCount(attribute); ++i) {
    if (const char* value = cups.getString(attribute, i, nullptr); value != nullptr) {
      values.emplace_back(value);
    }
  }
  return values;
}

// Gives 0 for a missing attribute. No IPP printer or job state has that number, so it ends up as
// "unknown (0)".
int enumValue(const CupsLibrary& cups, ipp_t* answer, const char* name) {
  ipp_attribute_t* attribute = cups.findAttribute(answer, name, IPP_TAG_ENUM);
  return attribute == nullptr ? 0 : cups.getInteger(attribute, 0);
}

// summarizeQueue compares with the word "stopped", so the two must change together. An unlisted
// state keeps its number in the text and does not count as stopped.
std::string printerStateName(int state) {
  switch (state) {
    case IPP_PSTATE_IDLE: return "idle";
    case IPP_PSTATE_PROCESSING: return "processing";
    case IPP_PSTATE_STOPPED: return "stopped";
    default: return fmt::format("unknown ({})", state);
  }
}

std::string jobStateName(int state) {
  switch (state) {
    case IPP_JSTATE_PENDING: return "pending";
    case IPP_JSTATE_HELD: return "held";
    case IPP_JSTATE_PROCESSING: return "processing";
    case IPP_JSTATE_STOPPED: return "stopped";
    case IPP_JSTATE_CANCELED: return "canceled";
    case IPP_JSTATE_ABORTED: return "aborted";
    case IPP_JSTATE_COMPLETED: return "completed";
    default: return fmt::format("unknown ({})", state);
  }
}

// Builds the URI that names a queue inside a request; where the request goes is decided by the
// connection, so "localhost" is right for a remote scheduler too. The coding flag escapes special
// characters: "A B" becomes "/printers/A%20B".
std::string printerURI(const CupsLibrary& cups, const std::string& name) {
  std::array<char, HTTP_MAX_URI> uri{};
  cups.assembleURIf(HTTP_URI_CODING_ALL, uri.data(), static_cast<int>(uri.size()), "ipp", nullptr, "localhost",
                    cups.port(), "/printers/%s", name.c_str());
  return uri.data();
}

// The queue name at the end of a job-printer-uri ("ipp://host/printers/NAME").
std::string queueOfURI(std::string_view uri) {
  const std::size_t slash = uri.rfind('/');
  return std::string(slash == std::string_view::npos ? uri : uri.substr(slash + 1));
}

// Works on the caller's connection, so that jobState can ask about the job and its queue over one
// connection.
base::Result<QueueState> queueState(const CupsLibrary& cups, http_t* http, const std::string& name) {
  static constexpr std::array<const char*, 2> kWanted = {"printer-state", "printer-state-reasons"};
  ipp_t* request = cups.newRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  // The URI is a temporary that ends with this statement; addString stores its own copy.
  cups.addString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printerURI(cups, name).c_str());
  cups.addStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", kWanted.size(), nullptr,
                  kWanted.data());
  auto answer = send(cups, http, request, fmt::format("printer {}", name));
  if (!answer) {
    return answer.error();
  }
  return QueueState{.state = printerStateName(enumValue(cups, answer->get(), "printer-state")),
                    .reasons = strings(cups, answer->get(), "printer-state-reasons")};
}

// Has the one-string form that onCupsWorker takes. The connection belongs to this call and closes
// on return, after the answer has been copied out.
base::Result<QueueState> namedQueueState(const std::string& name) {
  ASSIGN_OR_RETURN(const CupsLibrary* cups, cupsLibrary());
  ASSIGN_OR_RETURN(const HTTPConnection http, connectScheduler(*cups));
  return queueState(*cups, http.get(), name);
}

// Splits the id, asks for the job, checks its queue and then asks for that queue's state. A
// failure at either request fails the whole, so a caller never gets a job with an empty queue
// state.
base::Result<JobState> jobState(const std::string& id) {
  std::string queue;
  int number = 0;
  // Comes before the library is loaded, so a malformed id needs neither libcups nor a scheduler.
  if (!splitJobId(id, queue, number)) {
    return base::Error(fmt::format("job {} not found", id), make_error_code(errc::no_such_file_or_directory));
  }
  ASSIGN_OR_RETURN(const CupsLibrary* cups, cupsLibrary());
  ASSIGN_OR_RETURN(const HTTPConnection http, connectScheduler(*cups));
  static constexpr std::array<const char*, 3> kWanted = {"job-state", "job-state-reasons", "job-printer-uri"};
  ipp_t* request = cups->newRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  cups->addString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printerURI(*cups, queue).c_str());
  cups->addInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", number);
  cups->addStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", kWanted.size(), nullptr,
                   kWanted.data());
  auto answer = send(*cups, http.get(), request, fmt::format("job {}", id));
  if (!answer) {
    return answer.error();
  }
  // The scheduler finds a job by its number alone; the id's queue must be the job's own.
  const std::vector<std::string> uri = strings(*cups, answer->get(), "job-printer-uri");
  // If job 12 is in Kitchen, "Bar-12" is not found. Case is ignored because CUPS treats queue
  // names that way. The empty test must come first, since front() needs an element.
  if (uri.empty() || strcasecmp(queueOfURI(uri.front()).c_str(), queue.c_str()) != 0) {
    return base::Error(fmt::format("job {} not found", id), make_error_code(errc::no_such_file_or_directory));
  }
  // The id stays as the caller wrote it, while printer takes the scheduler's own spelling:
  // "kitchen-12" can give "Kitchen".
  JobState job{.job = id,
               .state = jobStateName(enumValue(*cups, answer->get(), "job-state")),
               .reasons = strings(*cups, answer->get(), "job-state-reasons"),
               .printer = queueOfURI(uri.front()),
               .queue = {}};
  auto printer = queueState(*cups, http.get(), job.printer);
  if (!printer) {
    return printer.error();
  }
  job.queue = std::move(*printer);
  return job;
}

// Whether a reason keyword is present, bare or with its severity suffix (media-empty-error).
bool hasReason(const std::vector<std::string>& reasons, std::string_view keyword) {
  // The lengths must add up exactly, which rules out longer keywords. For "media-empty" (11
  // characters) the accepted lengths are 11, 17, 19 and 18, so "media-empty-ish" with 15 fails.
  static constexpr std::array<std::string_view, 4> kSuffixes = {"", "-error", "-warning", "-report"};
  for (const std::string& reason : reasons) {
    for (const std::string_view suffix : kSuffixes) {
      if (reason.size() == keyword.size() + suffix.size() && reason.starts_with(keyword) && reason.ends_with(suffix)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

// The outputs are written only after the last check, so on false the caller's values are
// unchanged.
bool splitJobId(std::string_view id, std::string& queue, int& number) {
  // Queue names may contain dashes, so the last one counts: "Bar-Printer-3" gives "Bar-Printer"
  // and 3.
  const std::size_t dash = id.rfind('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == id.size()) {
    return false;
  }
  const std::string_view digits = id.substr(dash + 1);
  int value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars takes no plus sign or leading space and reports a number too large for int. The
  // split at the last dash leaves no minus sign in the digits, so the value test only rejects
  // zero.
  if (ec != std::errc() || end != digits.data() + digits.size() || value <= 0) {
    return false;
  }
  queue = std::string(id.substr(0, dash));
  number = value;
  return true;
}

PrinterStatus summarizeQueue(QueueState queue) {
  // Refers into queue, so the move into status must stay after the last use of reasons.
  const std::vector<std::string>& reasons = queue.reasons;
  PrinterStatus status;
  // The order sets the priority: with both media-low and media-empty present the paper is "out".
  status.paper = hasReason(reasons, "media-empty") || hasReason(reasons, "media-needed") ? "out"
                 : hasReason(reasons, "media-low")                                       ? "near_end"
                                                                                         : "ok";
  status.coverOpen = hasReason(reasons, "cover-open") || hasReason(reasons, "door-open");
  // Paper and cover do not count here: an idle printer without paper is still online.
  status.online = queue.state != "stopped" && !hasReason(reasons, "offline") && !hasReason(reasons, "shutdown");
  for (const std::string& reason : reasons) {
    // Looks at the suffix of any reason, known or not: "other-error" sets it, while a bare
    // "media-empty" does not, although the paper is "out".
    status.error = status.error || reason.ends_with("-error");
  }
  status.queue = std::move(queue);
  return status;
}

// The coroutine uses worker_ through this object, which must therefore outlive it. Jobs and queues
// share that worker, so a slow question can hold up later ones.
asio::awaitable<base::Result<JobState>> CupsState::job(std::string id) {
  co_return co_await onCupsWorker<JobState>(worker_, &jobState, std::move(id));
}

asio::awaitable<base::Result<QueueState>> CupsState::queue(std::string name) {
  co_return co_await onCupsWorker<QueueState>(worker_, &namedQueueState, std::move(name));
}

}  // namespace printer
