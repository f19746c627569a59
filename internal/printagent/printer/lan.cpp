// One network job from its target to the printer's last acknowledgement, in the order a job
// takes it: the target checked and split, its turn in the printer's queue, the lookup and the
// destination checks, the connect, the send with confirmed delivery, the status reads. Over 400
// lines on purpose: the steps share the connection state (Link) and the job's deadlines, and
// read best top to bottom; the parts that stand alone live beside it (connect, destinations,
// queues, resolver, sendq).
#include "printagent/printer/lan.hpp"

#include "base/log.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "printagent/printer/connect.hpp"
#include "printagent/printer/errors.hpp"
#include "printagent/printer/sendq.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

namespace printer {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr std::int64_t kDefaultPort = 9100;
constexpr std::int64_t kMaxPort = 65535;
// What the printer sends is kept up to this size for the job's log line; the rest is read and
// counted only.
constexpr std::size_t kKeptBytes = 4096;
// The kept bytes a log line shows.
constexpr std::size_t kLoggedBytes = 32;
// The acknowledgement is polled at growing intervals up to this one.
constexpr std::chrono::milliseconds kFirstPoll{1};
constexpr std::chrono::milliseconds kLongestPoll{25};

struct HostPort {
  std::string host;
  std::string port;
};

base::Error invalidAddress(std::string_view why) {
  return base::Error(std::string(why), asio::error::make_error_code(asio::error::invalid_argument));
}

// Splits a "host:port" target the way a dialer reads it: an IPv6 literal needs brackets, so an
// address with a colon of its own (a port, or a bare IPv6 literal) cannot be connected to.
base::Result<HostPort> splitTarget(std::string_view target) {
  std::string_view host;
  std::string_view port;
  if (target.starts_with('[')) {
    const std::size_t close = target.find(']');
    if (close == std::string_view::npos) {
      return invalidAddress("missing ']' in address");
    }
    if (close + 1 >= target.size() || target[close + 1] != ':') {
      return invalidAddress("missing port in address");
    }
    host = target.substr(1, close - 1);
    port = target.substr(close + 2);
  } else {
    const std::size_t colon = target.rfind(':');
    host = target.substr(0, colon);
    port = target.substr(colon + 1);
  }
  if ((!target.starts_with('[') && host.find(':') != std::string_view::npos) ||
      port.find(':') != std::string_view::npos) {
    return invalidAddress("too many colons in address");
  }
  if (host.find_first_of("[]") != std::string_view::npos) {
    return invalidAddress("unexpected bracket in address");
  }
  return HostPort{std::string(host), std::string(port)};
}

// The queue of a printer: its host lower-cased and its port, so spellings of one printer that
// differ only in case share a queue.
std::string queueKey(const HostPort& where) { return fmt::format("{}:{}", base::ToLower(where.host), where.port); }

// One open connection to a printer. A reader runs beside the job from the moment it connects,
// so nothing the printer sends is left unread (an unread byte makes the close a reset that
// throws away what the printer has not yet taken), and keeps the first bytes. The job and the
// reader share this state on the job's executor.
struct Link {
  explicit Link(tcp::socket connected) : socket(std::move(connected)), wake(socket.get_executor()) {}

  tcp::socket socket;
  asio::steady_timer wake;  ///< the job's wait; cancelled whenever the reader gets something
  std::string received;     ///< the first kKeptBytes bytes the printer sent
  std::size_t receivedTotal = 0;
  bool asking = false;                ///< a status request is out
  std::vector<std::uint8_t> replies;  ///< status answers received since it went out
  bool ended = false;                 ///< the printer closed its side or the connection failed
  error_code endError;                ///< eof for a clean close
};

asio::awaitable<void> readLoop(std::shared_ptr<Link> link) {
  std::array<char, 4096> buffer{};
  for (;;) {
    auto [ec, n] = co_await link->socket.async_read_some(asio::buffer(buffer), kUse);
    const std::string_view got(buffer.data(), n);
    if (link->received.size() < kKeptBytes) {
      link->received.append(got.substr(0, kKeptBytes - link->received.size()));
    }
    link->receivedTotal += n;
    if (link->asking) {
      for (const char byte : got) {
        if (escpos::isStatusReply(static_cast<std::uint8_t>(byte))) {
          link->replies.push_back(static_cast<std::uint8_t>(byte));
        }
      }
    }
    if (ec) {
      link->ended = true;
      link->endError = ec;
    }
    link->wake.cancel();
    if (ec) {
      co_return;
    }
  }
}

// Waits until the reader has news or the time comes.
asio::awaitable<void> waitForReader(Link& link, Clock::time_point until) {
  link.wake.expires_at(until);
  (void)co_await link.wake.async_wait(kUse);
}

// Writes every byte by the deadline; a watchdog joined with the write cancels it at the
// deadline, and the write ends the watchdog when it finishes first.
asio::awaitable<error_code> writeWithin(Link& link, std::string_view bytes, Clock::time_point deadline) {
  // Most receipts fit the socket's send buffer: what it takes at once needs neither a wait nor
  // the watchdog. The socket is in non-blocking mode from its connect on, so this never blocks.
  if (link.socket.non_blocking()) {
    error_code ec;
    const std::size_t written = link.socket.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      co_return ec;
    }
    bytes.remove_prefix(written);
    if (bytes.empty()) {
      co_return error_code{};
    }
  }
  asio::steady_timer watchdog(link.socket.get_executor());
  watchdog.expires_at(deadline);
  bool timedOut = false;
  auto write = [&]() -> asio::awaitable<error_code> {
    auto [ec, written] = co_await asio::async_write(link.socket, asio::buffer(bytes.data(), bytes.size()), kUse);
    (void)written;  // A write either sends everything or fails.
    watchdog.cancel();
    co_return ec;
  };
  auto watch = [&]() -> asio::awaitable<void> {
    auto [ec] = co_await watchdog.async_wait(kUse);
    if (!ec) {
      timedOut = true;
      error_code ignored;
      link.socket.cancel(ignored);
    }
  };
  const error_code ec = co_await (write() && watch());
  if (timedOut) {
    co_return asio::error::timed_out;
  }
  co_return ec;
}

// Asks DLE EOT 1 to 4, one at a time, each waiting for its answer. Nothing when the printer
// does not answer one of them in time.
asio::awaitable<base::Result<StatusReport>> askStatus(Link& link, Clock::time_point writeDeadline,
                                                      std::chrono::milliseconds replyLimit) {
  std::array<std::uint8_t, 4> replies{};
  for (std::size_t i = 0; i < escpos::kStatusKinds.size(); ++i) {
    link.replies.clear();
    link.asking = true;
    if (const error_code ec = co_await writeWithin(link, escpos::statusRequest(escpos::kStatusKinds[i]),
                                                   writeDeadline)) {
      co_return base::Error::FromCode(ec).Wrap("write");
    }
    const Clock::time_point answerBy = std::min(Clock::now() + replyLimit, writeDeadline);
    while (link.replies.empty() && !link.ended && Clock::now() < answerBy) {
      co_await waitForReader(link, answerBy);
    }
    link.asking = false;
    if (link.replies.empty()) {
      co_return StatusReport{};
    }
    replies[i] = link.replies.front();
  }
  co_return StatusReport{escpos::decodeStatus(replies)};
}

// Sends the job, half-closes and waits until the printer acknowledged every byte: done when it
// closes its side with nothing outstanding, or a short grace after the last acknowledgement
// for a printer that keeps its side open. A close with bytes outstanding, or a reset, fails the
// job.
asio::awaitable<base::Status> sendConfirmed(Link& link, std::string_view data, Clock::time_point deadline,
                                            std::chrono::milliseconds grace) {
  if (const error_code ec = co_await writeWithin(link, data, deadline)) {
    co_return base::Error::FromCode(ec).Wrap("write");
  }
  // The shutdown fails when the printer has already reset the connection; no FIN went out then.
  error_code notShut;
  link.socket.shutdown(tcp::socket::shutdown_send, notShut);

  std::optional<Clock::time_point> settledAt;
  auto poll = std::chrono::duration_cast<Clock::duration>(kFirstPoll);
  std::size_t outstanding = data.size();
  for (;;) {
    const Clock::time_point now = Clock::now();
    // Where the system cannot tell, the printer's close or the grace decides. Once every byte
    // is acknowledged none is outstanding again, and the system is not asked any more.
    if (outstanding > 0) {
      outstanding =
          std::min(unacknowledgedBytes(link.socket.native_handle(), !notShut).value_or(0), data.size());
    }
    // A reset is no clean end, even after every byte was acknowledged: the printer may have
    // thrown away what it had not yet read.
    if (link.ended && link.endError != asio::error::eof) {
      co_return base::Error::FromCode(link.endError).Wrap("write");
    }
    if (outstanding == 0 && link.ended) {
      co_return base::Status{};
    }
    // Every byte acknowledged with the printer's side still open, or the printer's side closed
    // with bytes outstanding (whose acknowledgement may still be on its way): the grace decides.
    if (outstanding == 0 || link.ended) {
      if (!settledAt) {
        settledAt = now;
      }
      if (now - *settledAt >= grace) {
        if (outstanding == 0) {
          co_return base::Status{};
        }
        co_return base::Error(fmt::format("printer closed the connection after {} of {} bytes",
                                          data.size() - outstanding, data.size()),
                              asio::error::eof)
            .Wrap("write");
      }
    }
    if (now >= deadline) {
      co_return base::Error::FromCode(asio::error::timed_out).Wrap("write");
    }
    Clock::time_point next = std::min(deadline, now + poll);
    if (settledAt) {
      next = std::min(next, *settledAt + grace);
    }
    poll = std::min<Clock::duration>(poll * 2, kLongestPoll);
    co_await waitForReader(link, next);
  }
}

// A target checked and split, or the error a job to it fails with.
struct Target {
  std::string text;  ///< "host:port" as the errors name it
  HostPort where;
  std::uint16_t port = 0;
};

base::Result<Target> checkTarget(const Config& cfg) {
  std::string text = lanTarget(cfg);
  if (text.empty()) {
    return base::Error("address required for LAN printer");
  }
  if (cfg.Port > kMaxPort) {
    return invalidAddress("invalid port").Wrap(fmt::format("connect {}", text));
  }
  base::Result<HostPort> where = splitTarget(text);
  if (!where) {
    return where.error().Wrap(fmt::format("connect {}", text));
  }
  std::uint16_t port = 0;
  const std::string& digits = where->port;
  const auto [end, parsed] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (parsed != std::errc() || end != digits.data() + digits.size()) {
    return invalidAddress("invalid port").Wrap(fmt::format("connect {}", text));
  }
  return Target{std::move(text), std::move(*where), port};
}

// Logs a refused target, once per target, and gives the refusal back.
base::Error refused(Dispatcher& dispatcher, const Target& target, base::Error refusal) {
  if (dispatcher.refusals().firstTime(target.text)) {
    base::Logf("[print] refused {}: {}", base::escapeControls(target.text), base::escapeControls(refusal.message()));
  }
  return refusal;
}

// What can be refused before the job takes its place in its printer's queue: the port, and the
// address when it is an IP literal, which needs no lookup.
base::Status admitBeforeQueue(Dispatcher& dispatcher, const Target& target) {
  const Destinations& destinations = dispatcher.destinations();
  if (base::Status port = destinations.checkPort(target.port); !port) {
    return refused(dispatcher, target, port.error());
  }
  error_code notLiteral;
  const asio::ip::address literal = asio::ip::make_address(target.where.host, notLiteral);
  if (!notLiteral) {
    if (base::Status address = destinations.checkAddress(literal, target.where.host); !address) {
      return refused(dispatcher, target, address.error());
    }
  }
  return {};
}

// A job's connection in its turn at the printer: the turn passes on when this goes, after the
// connection is closed.
struct OpenLink {
  PrinterQueues::Turn turn;
  std::shared_ptr<Link> link;

  OpenLink(PrinterQueues::Turn t, std::shared_ptr<Link> l) : turn(std::move(t)), link(std::move(l)) {}
  OpenLink(OpenLink&&) noexcept = default;
  OpenLink& operator=(OpenLink&&) noexcept = default;
  OpenLink(const OpenLink&) = delete;
  OpenLink& operator=(const OpenLink&) = delete;
  ~OpenLink() {
    if (link) {
      error_code ignored;
      link->socket.close(ignored);
    }
  }
};

// Waits for the job's turn, then resolves and connects within the connect limit. The host is
// resolved once and every address it gave is checked; the ones a printer may be at are tried,
// and only they: this is where addresses pass from the resolver to the connection.
asio::awaitable<base::Result<OpenLink>> openLink(Dispatcher& dispatcher, const Target& target) {
  base::Result<PrinterQueues::Turn> turn =
      co_await dispatcher.queues().waitTurn(queueKey(target.where), dispatcher.limits().queueWait);
  if (!turn) {
    co_return turn.error();
  }
  const Clock::time_point deadline = Clock::now() + dispatcher.limits().connect;
  const auto connectError = [&](const base::Error& error) { return error.Wrap(fmt::format("connect {}", target.text)); };
  auto endpoints = co_await dispatcher.resolver().resolve(target.where.host, target.port, deadline);
  if (!endpoints) {
    co_return connectError(endpoints.error());
  }
  base::Result<std::vector<tcp::endpoint>> allowed =
      dispatcher.destinations().admit(std::move(*endpoints), target.where.host);
  if (!allowed) {
    co_return refused(dispatcher, target, allowed.error());
  }
  base::Result<tcp::socket> socket = co_await connectFirst(std::move(*allowed), deadline);
  if (!socket) {
    co_return connectError(socket.error());
  }
  error_code ignored;
  // Receipts are small; without this the tail of a job can sit out a delayed ACK.
  socket->set_option(tcp::no_delay(true), ignored);
  auto link = std::make_shared<Link>(std::move(*socket));
  asio::co_spawn(link->socket.get_executor(), readLoop(link), asio::detached);
  co_return OpenLink(std::move(*turn), std::move(link));
}

// Logs what the printer sent during a job, when it sent anything.
void logReceived(const Target& target, const Link& link) {
  if (link.receivedTotal == 0) {
    return;
  }
  std::string shown;
  for (std::size_t i = 0; i < std::min(link.received.size(), kLoggedBytes); ++i) {
    shown += fmt::format("{}{:02x}", i == 0 ? "" : " ", static_cast<std::uint8_t>(link.received[i]));
  }
  base::Logf("[print] {} sent {} bytes: {}{}", base::escapeControls(target.text), link.receivedTotal, shown,
             link.receivedTotal > kLoggedBytes ? " ..." : "");
}

asio::awaitable<base::Result<Delivery>> deliver(Dispatcher& dispatcher, Target target, std::string_view data,
                                                PrintOptions options) {
  base::Result<OpenLink> open = co_await openLink(dispatcher, target);
  if (!open) {
    co_return open.error();
  }
  Link& link = *open->link;
  const LanLimits& limits = dispatcher.limits();
  const Clock::time_point deadline = Clock::now() + limits.write;
  Delivery delivery;
  if (options.checkStatus) {
    base::Result<StatusReport> status = co_await askStatus(link, deadline, limits.statusReply);
    if (!status) {
      co_return status.error();
    }
    if (*status) {
      const std::string causes = escpos::notReadyCauses(**status);
      if (!causes.empty()) {
        co_return base::Error(fmt::format("printer not ready: {}", causes), make_error_code(Refusal::kNotReady));
      }
    }
    delivery.status = *status;
  }
  base::Status sent = co_await sendConfirmed(link, data, deadline, limits.grace);
  logReceived(target, link);
  if (!sent) {
    co_return sent.error();
  }
  co_return delivery;
}

asio::awaitable<base::Result<StatusReport>> queryStatus(Dispatcher& dispatcher, Target target) {
  base::Result<OpenLink> open = co_await openLink(dispatcher, target);
  if (!open) {
    co_return open.error();
  }
  Link& link = *open->link;
  base::Result<StatusReport> status =
      co_await askStatus(link, Clock::now() + dispatcher.limits().write, dispatcher.limits().statusReply);
  error_code ignored;
  link.socket.shutdown(tcp::socket::shutdown_send, ignored);
  co_return status;
}

}  // namespace

std::string lanTarget(const Config& cfg) {
  const std::string_view address = base::TrimSpace(cfg.Address);
  if (address.empty()) {
    return {};
  }
  return fmt::format("{}:{}", address, cfg.Port > 0 ? cfg.Port : kDefaultPort);
}

// The job, its reader, its watchdogs and the attempts that may outlive it share objects: they
// all run on the caller's executor, which runs one handler at a time (lan.hpp).
asio::awaitable<base::Result<Delivery>> printLAN(Dispatcher& dispatcher, const Config& cfg, std::string_view data,
                                                 PrintOptions options) {
  base::Result<Target> target = checkTarget(cfg);
  if (!target) {
    co_return target.error();
  }
  if (base::Status admitted = admitBeforeQueue(dispatcher, *target); !admitted) {
    co_return admitted.error();
  }
  co_return co_await deliver(dispatcher, std::move(*target), data, options);
}

asio::awaitable<base::Result<StatusReport>> readStatusLAN(Dispatcher& dispatcher, const Config& cfg) {
  base::Result<Target> target = checkTarget(cfg);
  if (!target) {
    co_return target.error();
  }
  if (base::Status admitted = admitBeforeQueue(dispatcher, *target); !admitted) {
    co_return admitted.error();
  }
  co_return co_await queryStatus(dispatcher, std::move(*target));
}

}  // namespace printer
