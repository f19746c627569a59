#pragma once

#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace printer {

/// The names of the system's print queues, in the order lpstat prints them: from "lpstat -e",
/// else from "lpstat -a", else from "lpstat -p" (whose error is the only one reported).
boost::asio::awaitable<base::Result<std::vector<std::string>>> ListSystemPrinters();

/// ListSystemPrinters shared: requests that ask while a listing runs wait for it and get its
/// result, and a result stays the answer for `keep` after it came, so a burst of requests runs
/// lpstat once. Shared by every request on any thread; made once, by the printer dispatcher.
class PrinterListing {
 public:
  explicit PrinterListing(std::chrono::milliseconds keep = std::chrono::seconds(2)) : keep_(keep) {}
  PrinterListing(const PrinterListing&) = delete;
  PrinterListing& operator=(const PrinterListing&) = delete;

  /// The names of the system's print queues, as ListSystemPrinters gives them.
  boost::asio::awaitable<base::Result<std::vector<std::string>>> list();

  struct Waiter;

 private:
  using Names = base::Result<std::vector<std::string>>;

  std::chrono::milliseconds keep_;
  std::mutex mutex_;  // guards what follows; never held across a wait
  bool running_ = false;
  std::vector<std::shared_ptr<Waiter>> waiting_;
  std::optional<Names> last_;
  std::chrono::steady_clock::time_point lastAt_;
};

/// Runs lpstat with the single flag ("-e", "-a" or "-p") and reads the printer names from its
/// standard output. Await it directly: the flag is used in place.
boost::asio::awaitable<base::Result<std::vector<std::string>>> lpstatNames(std::string_view flag);

/// The printer named by a status line of "lpstat -p" (English or Simplified Chinese); empty
/// when the line names none.
std::string parsePrinterLine(std::string_view line);

/// The printer named by a line of "lpstat -a" (English or Simplified Chinese), falling back to
/// parsePrinterLine; empty when the line names none.
std::string parseAcceptingLine(std::string_view line);

}  // namespace printer
