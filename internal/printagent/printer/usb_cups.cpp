#include "base/log.hpp"
#include "base/process.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "printagent/printer/usb.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>

namespace printer {
namespace asio = boost::asio;

std::vector<std::string> lpArguments(const std::string& name) {
  return {"-d", name, "-H", "immediate", "-o", "raw", "-o", "document-format=application/vnd.cups-raw",
          "-o", "job-sheets=none,none"};
}

asio::awaitable<void> submitCupsJob(std::string name, std::string data) {
  // lp reads the job from standard input when no file is named.
  const base::CommandResult result =
      co_await base::RunCommand("lp", lpArguments(name), std::move(data), base::Capture::kStdoutAndStderr);
  if (!result.status) {
    base::Logf("[print] usb cups failed -> {}: {} ({})", base::EscapeControls(name), result.status.error().message(),
               base::TrimSpace(result.output));
    co_return;
  }
  base::Logf("[print] usb cups done -> {}", base::EscapeControls(name));
}

asio::awaitable<base::Status> printUSBCups(const Config& cfg, std::string_view data) {
  std::string name(base::TrimSpace(cfg.PrinterName));
  const std::size_t size = data.size();
  const auto executor = co_await asio::this_coro::executor;
  // The submission task owns a copy of its own.
  spawnBackground(executor, submitCupsJob(name, std::string(data)), name);
  base::Logf("[print] usb cups queued -> {} ({} bytes)", base::EscapeControls(name), size);
  co_return base::Status{};
}

}  // namespace printer
