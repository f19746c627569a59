#include "printagent/printer/list_unix.hpp"

#include "base/process.hpp"
#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "printagent/printer/cups_command.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <exception>

namespace printer {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kPrinterPrefix = "printer ";
constexpr std::string_view kChinesePrinterPrefix = "\u6253\u5370\u673a";  // 打印机, "printer"

// Words that follow the queue name in a "-p" line, in the order they are tried. The last two
// are the wording of the Simplified Chinese CUPS 2.4 catalogue on Linux ("目前空闲。从 … 开始启用",
// "从 … 开始被禁用"), which the others do not match.
constexpr std::array<std::string_view, 7> kPrinterMarkers = {
    "\u95f2\u7f6e",        // 闲置, idle
    "is idle",
    "disabled",
    "\u5df2\u7981\u7528",  // 已禁用, disabled
    "\u6b63\u5728",        // 正在, now (printing)
    "\u76ee\u524d\u7a7a\u95f2",  // 目前空闲, currently idle
    " \u4ece ",              // " 从 ", from (a date on)
};

// Words that follow the queue name in a "-a" line, in the order they are tried. The last one
// is the Linux CUPS 2.4 Simplified Chinese wording ("自从 … 开始接受请求" / "… 不再接受请求").
constexpr std::array<std::string_view, 5> kAcceptingMarkers = {
    " not accepting",
    " accepting requests",
    "\u6b63\u5728\u63a5\u53d7\u8bf7\u6c42",  // 正在接受请求, accepting requests
    "\u62d2\u7edd",                          // 拒绝, rejecting
    " \u81ea\u4ece ",                        // " 自从 ", since
};

// What lpstat says when CUPS has no destinations at all (it then exits 1), in the languages
// whose listings are read: "lpstat: No destinations added." and the Simplified Chinese wording.
constexpr std::array<std::string_view, 2> kNoDestinations = {
    "No destinations added.",
    "\u672a\u6dfb\u52a0\u76ee\u6807\u3002",  // 未添加目标。
};

// The trimmed text before the first marker that stands after the start of the text; a marker
// first found at the very start names no queue, and the next one is tried.
template <std::size_t N>
std::string nameBeforeMarker(std::string_view text, const std::array<std::string_view, N>& markers) {
  for (const std::string_view marker : markers) {
    const std::size_t at = text.find(marker);
    if (at != std::string_view::npos && at > 0) {
      return std::string(base::TrimSpace(text.substr(0, at)));
    }
  }
  return {};
}

// The words of a text split at runs of white space.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> found;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    const base::DecodedRune r = base::DecodeRune(text.substr(i));
    if (base::IsSpace(r.rune)) {
      if (start != std::string_view::npos) {
        found.push_back(text.substr(start, i - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += r.width;
  }
  if (start != std::string_view::npos) {
    found.push_back(text.substr(start));
  }
  return found;
}

}  // namespace

std::string parsePrinterLine(std::string_view line) {
  const std::string_view text = base::TrimSpace(line);
  if (text.starts_with(kPrinterPrefix)) {
    const std::vector<std::string_view> parts = words(text);
    return parts.size() >= 2 ? std::string(parts[1]) : std::string();
  }
  if (text.starts_with(kChinesePrinterPrefix)) {
    return nameBeforeMarker(text.substr(kChinesePrinterPrefix.size()), kPrinterMarkers);
  }
  return {};
}

std::string parseAcceptingLine(std::string_view line) {
  const std::string_view text = base::TrimSpace(line);
  std::string name = nameBeforeMarker(text, kAcceptingMarkers);
  if (!name.empty()) {
    return name;
  }
  // A status line of the "-p" kind mixed into the output is understood as well.
  return parsePrinterLine(text);
}

asio::awaitable<base::Result<std::vector<std::string>>> lpstatNames(std::string_view flag) {
  std::vector<std::string> args(1, std::string(flag));
  const base::CommandResult result = co_await base::RunCommand("lpstat", std::move(args), {},
                                                               base::Capture::kStdoutAndStderrApart, cupsCommandLimit());
  if (!result.status) {
    for (const std::string_view empty : kNoDestinations) {
      if (result.errors.find(empty) != std::string::npos) {
        co_return std::vector<std::string>();
      }
    }
    co_return cupsCommandError("lpstat", result.status.error(), result.errors);
  }
  std::vector<std::string> names;
  std::string_view rest = result.output;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = base::TrimSpace(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.empty()) {
      continue;
    }
    std::string name = flag == "-e"   ? std::string(line)
                       : flag == "-a" ? parseAcceptingLine(line)
                                      : parsePrinterLine(line);
    if (!name.empty()) {
      names.push_back(std::move(name));
    }
  }
  co_return names;
}

asio::awaitable<base::Result<std::vector<std::string>>> ListSystemPrinters() {
  // The first two ways fail quietly; only the last one's error reaches the caller.
  static constexpr std::array<std::string_view, 2> kFirstFlags = {"-e", "-a"};
  for (const std::string_view flag : kFirstFlags) {
    base::Result<std::vector<std::string>> names = co_await lpstatNames(flag);
    if (names && !names->empty()) {
      co_return names;
    }
  }
  co_return co_await lpstatNames("-p");
}

}  // namespace printer

namespace printer {

/// A request waiting for the listing under way; woken when its result is in.
struct PrinterListing::Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : wake(executor) {}
  asio::steady_timer wake;
  std::optional<Names> names;  ///< guarded by the listing's mutex
};

asio::awaitable<base::Result<std::vector<std::string>>> PrinterListing::list() {
  std::shared_ptr<Waiter> waiter;
  {
    const std::lock_guard lock(mutex_);
    if (last_ && std::chrono::steady_clock::now() - lastAt_ < keep_) {
      co_return *last_;
    }
    if (running_) {
      waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
      waiting_.push_back(waiter);
    } else {
      running_ = true;
    }
  }
  if (waiter) {
    // Woken when the result is in; the slices only cover a wake-up that came from another thread
    // before the wait began. The listing is bounded by the lpstat limit, so the wait is too.
    for (;;) {
      {
        const std::lock_guard lock(mutex_);
        if (waiter->names) {
          co_return std::move(*waiter->names);
        }
      }
      waiter->wake.expires_after(std::chrono::milliseconds(100));
      (void)co_await waiter->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  std::exception_ptr failure;
  Names names = base::Error("list printers failed");
  try {
    names = co_await ListSystemPrinters();
  } catch (...) {
    failure = std::current_exception();
  }
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    const std::lock_guard lock(mutex_);
    running_ = false;
    if (!failure) {
      last_ = names;
      lastAt_ = std::chrono::steady_clock::now();
    }
    woken = std::move(waiting_);
    waiting_.clear();
    for (const auto& w : woken) {
      w->names = names;
    }
  }
  // Each waiter's timer belongs to its own executor.
  for (const auto& w : woken) {
    asio::post(w->wake.get_executor(), [w] { w->wake.cancel(); });
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
  co_return names;
}

}  // namespace printer
