#include "base/log.hpp"
#include "base/process.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "printagent/printer/cups_command.hpp"
#include "printagent/printer/queues.hpp"
#include "printagent/printer/usb.hpp"

#include <fmt/format.h>

#include <utility>

namespace printer {
namespace asio = boost::asio;

std::vector<std::string> lpArguments(const std::string& name) {
  return {"-d", name, "-H", "immediate", "-o", "raw", "-o", "document-format=application/vnd.cups-raw",
          "-o", "job-sheets=none,none"};
}

std::string parseRequestId(std::string_view output) {
  constexpr std::string_view kPrefix = "request id is ";
  const std::size_t at = output.find(kPrefix);
  if (at == std::string_view::npos) {
    return {};
  }
  std::string_view rest = output.substr(at + kPrefix.size());
  return std::string(rest.substr(0, rest.find_first_of(" \t\r\n")));
}

namespace {

// lp runs at once in the whole agent; more wait for their turn.
constexpr std::size_t kLpAtOnce = 8;

PrinterQueues& lpRuns() {
  static PrinterQueues runs;
  return runs;
}

}  // namespace

asio::awaitable<base::Result<std::string>> printUSBCups(std::string name, std::string_view data) {
  base::Logf("[print] usb cups queued -> {} ({} bytes)", base::escapeControls(name), data.size());
  // A job waits for its turn within the limit of its own lp run.
  const std::chrono::milliseconds limit = cupsCommandLimit();
  const base::Result<PrinterQueues::Turn> turn = co_await lpRuns().waitTurn("lp", limit, kLpAtOnce);
  if (!turn) {
    const base::Error waited(fmt::format("lp not started within {}: {} jobs at once", base::durationText(limit), kLpAtOnce),
                             boost::system::errc::make_error_code(boost::system::errc::timed_out));
    base::Logf("[print] usb cups failed -> {}: {} ()", base::escapeControls(name), waited.message());
    co_return waited;
  }
  // lp reads the job from standard input when no file is named; the data is fed from where it is.
  const base::CommandResult result = co_await base::RunCommand("lp", lpArguments(name), data,
                                                               base::Capture::kStdoutAndStderr, cupsCommandLimit());
  if (!result.status) {
    base::Logf("[print] usb cups failed -> {}: {} ({})", base::escapeControls(name), result.status.error().message(),
               base::escapeControls(base::TrimSpace(result.output)));
    co_return cupsCommandError("lp", result.status.error(), result.output);
  }
  base::Logf("[print] usb cups done -> {}", base::escapeControls(name));
  co_return base::Result<std::string>(boost::system::in_place_value, parseRequestId(result.output));
}

}  // namespace printer
