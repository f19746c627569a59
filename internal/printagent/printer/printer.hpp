#pragma once

#include "base/error.hpp"
#include "printagent/escpos/status.hpp"
#include "printagent/printer/cups_state.hpp"
#include "printagent/printer/destinations.hpp"
#include "printagent/printer/list_unix.hpp"
#include "printagent/printer/queues.hpp"
#include "printagent/printer/resolver.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

/// The agent's road to a printer: raw TCP for network printers, CUPS jobs for USB printers, and
/// the listing of the system's print queues.
namespace printer {

/// A print target as the page described it.
struct Config {
  std::string ConnType;     ///< "lan", "wifi", "network", "usb", "bt" or "bluetooth", any case
  std::string Address;      ///< host name or IP address of a network printer
  std::int64_t Port = 0;    ///< TCP port of a network printer; 0 or less means 9100
  std::string PrinterName;  ///< CUPS queue of a USB printer
};

/// What a printer said about itself when asked: its state, or nothing when it did not answer
/// (many label and other non-ESC/POS printers never do).
using StatusReport = std::optional<escpos::PrinterStatus>;

/// What a job may ask for besides the delivery.
struct PrintOptions {
  /// Read the printer's status on the job's connection before any job byte, and send nothing
  /// when the printer cannot print.
  bool checkStatus = false;
};

/// What a delivered job brings back.
struct Delivery {
  std::optional<StatusReport> status;  ///< set when the job asked for the status
  std::string job;                     ///< CUPS request id of a USB job ("Kitchen_USB-12"); empty otherwise
};

/// The time limits of network printer jobs.
struct LanLimits {
  std::chrono::milliseconds connect{5000};       ///< resolving and connecting, from the job's turn
  std::chrono::milliseconds write{10000};        ///< sending and confirmation, from the connection
  std::chrono::milliseconds queueWait{30000};    ///< waiting for the job's turn at its printer
  std::chrono::milliseconds statusReply{2000};   ///< one status answer
  std::chrono::milliseconds grace{100};          ///< for the printer to close once all is acknowledged
};

/// The printers' shared runtime state, made once at start-up: the destinations network jobs
/// may go to, the per-printer job queues, the name resolver and the CUPS state reader. Every job
/// reaches its printer through it, from any thread.
class Dispatcher {
 public:
  explicit Dispatcher(LanLimits limits = {}, Destinations destinations = {})
      : limits_(limits), destinations_(std::move(destinations)) {}
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  /// Delivers the bytes, untouched, over the transport the connection type names. For a network
  /// printer it returns once the printer acknowledged every byte and the connection ended
  /// cleanly (or the job failed); for a USB printer once CUPS has taken the job, with its
  /// request id (or lp failed). Errors are short sentences meant for the page; a busy or
  /// unready network printer, and a destination where no printer may be, fail with a Refusal
  /// cause, the last without any connection made. Await it directly: cfg and data are
  /// used in place.
  boost::asio::awaitable<base::Result<Delivery>> print(const Config& cfg, std::string_view data,
                                                       PrintOptions options = {});

  /// Asks a network printer for its status, through its queue like a job.
  boost::asio::awaitable<base::Result<StatusReport>> readStatus(const Config& cfg);

  [[nodiscard]] const LanLimits& limits() const noexcept { return limits_; }
  [[nodiscard]] const Destinations& destinations() const noexcept { return destinations_; }
  /// The refused targets already logged.
  [[nodiscard]] RefusalLog& refusals() noexcept { return refusals_; }
  [[nodiscard]] PrinterQueues& queues() noexcept { return queues_; }
  [[nodiscard]] Resolver& resolver() noexcept { return resolver_; }
  /// The state of USB jobs and queues as the CUPS scheduler reports it.
  [[nodiscard]] CupsState& cups() noexcept { return cups_; }
  /// The system's print queues, one lpstat listing shared by the requests that ask at once.
  [[nodiscard]] PrinterListing& listing() noexcept { return listing_; }

 private:
  LanLimits limits_;
  Destinations destinations_;
  RefusalLog refusals_;
  PrinterQueues queues_;
  Resolver resolver_;
  CupsState cups_;
  PrinterListing listing_;
};

/// Whether the connection type names a network printer: "lan", "wifi" or "network", any case.
bool isNetworkType(std::string_view connType);

}  // namespace printer
