#pragma once

#include "support/loopback.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

/// The -allow-port value under which the agent prints to loopback printers: the ports the system
/// picks for them lie in it.
inline constexpr const char* kLoopbackPrinterPorts = "1024-65535";

/// A network receipt printer on 127.0.0.1 (or another local address): a real TCP listener on a
/// free port (or a given one) that records what each connection delivered, and can be told to
/// misbehave the way printers do.
///
/// Each connection is served on a thread of its own: the printer reads (or not, as its mode
/// says), hands what it has read so far to the responder each time more arrives, writes back
/// what the responder answers, and keeps the connection's bytes as one job once the connection
/// ends (recorded before it is closed, so whoever sees the end finds them). EscPosPrinter is the
/// one whose responder answers ESC/POS status requests.
class LoopbackPrinter {
 public:
  enum class Mode {
    kRecord,       // reads each connection until the peer closes it
    kNeverRead,    // accepts and never reads, like a printer out of paper; connections stay open
    kCloseAfter,   // reads `after` bytes of a connection, then closes it (at once for 0)
    kResetAfter,   // reads `after` bytes of a connection, then resets it (SO_LINGER 0)
    kNeverAccept,  // its listen queue is full and nothing accepts: connection attempts never complete
  };

  /// Given the connection's bytes so far each time more arrive, and where the new ones begin;
  /// what it returns is written back (status bytes, say).
  using Responder = std::function<std::string(std::string_view received, std::size_t fresh)>;

  struct Options {
    Mode mode = Mode::kRecord;
    std::size_t after = 0;
    Responder responder;
    bool oneConnection = false;  // resets a connection made while it serves another, as single-socket printers do
    std::string unsolicited;     // written on every connection as soon as it is accepted (automatic status back)
    std::string address = "127.0.0.1";  // the IPv4 address it listens on (kNeverAccept: always 127.0.0.1)
    int port = 0;                        // the port it listens on; 0 for a free one (kNeverAccept: always)
  };

  LoopbackPrinter() : LoopbackPrinter(Options{}) {}
  explicit LoopbackPrinter(Mode mode, std::size_t after = 0) : LoopbackPrinter(Options{.mode = mode, .after = after}) {}
  explicit LoopbackPrinter(Options options);
  ~LoopbackPrinter();
  LoopbackPrinter(const LoopbackPrinter&) = delete;
  LoopbackPrinter& operator=(const LoopbackPrinter&) = delete;

  [[nodiscard]] int port() const { return port_; }

  /// Waits until `count` connections have ended; returns their bytes in the order they ended
  /// (fewer when the limit passes).
  std::vector<std::string> waitJobs(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20));

  /// How many connections were accepted so far.
  [[nodiscard]] std::size_t accepted() const { return accepted_.load(); }

  /// The most connections it served at the same time.
  [[nodiscard]] std::size_t mostAtOnce() const { return mostAtOnce_.load(); }

  /// Connections reset because another was being served (Options::oneConnection).
  [[nodiscard]] std::size_t refused() const { return refused_.load(); }

 private:
  void acceptLoop();
  void serve(int fd);
  void finish(int fd, std::string data);

  Options options_;
  int listenFd_ = -1;
  int fillerFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::size_t> active_{0};
  std::atomic<std::size_t> mostAtOnce_{0};
  std::atomic<std::size_t> refused_{0};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::vector<int> held_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> jobs_;
};

}  // namespace testsupport
