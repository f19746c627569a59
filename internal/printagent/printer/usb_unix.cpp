#include "base/log.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "printagent/printer/usb.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <utility>

namespace printer {
namespace asio = boost::asio;

namespace {

// The first background task: owns the job's copy until the submission has been started.
asio::awaitable<void> handOver(Config cfg, std::string data) { (void)co_await printUSBCups(cfg, data); }

}  // namespace

void spawnBackground(const asio::any_io_executor& executor, asio::awaitable<void> task, std::string name) {
  auto logEscape = [name = std::move(name)](const std::exception_ptr& failure) {
    if (failure) {
      base::Logf("[print] usb cups panic -> {}: {}", base::EscapeControls(name), base::ExceptionText(failure));
    }
  };
  // co_spawn runs a task up to its first wait before it returns; the spawner's own next steps
  // (its answer, its log line) come first, so the task is started from the queue instead.
  asio::post(executor, [executor, task = std::move(task), logEscape = std::move(logEscape)]() mutable {
    asio::co_spawn(executor, std::move(task), std::move(logEscape));
  });
}

asio::awaitable<base::Status> printUSB(const Config& cfg, std::string_view data) {
  const std::string_view name = base::TrimSpace(cfg.PrinterName);
  if (name.empty()) {
    co_return base::Error("printer_name required for USB printer");
  }
  const auto executor = co_await asio::this_coro::executor;
  // The caller's buffer may be reused as soon as this returns, so the job takes a copy.
  spawnBackground(executor, handOver(cfg, std::string(data)), std::string(name));
  co_return base::Status{};
}

}  // namespace printer
