#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace agenttest {

/// What an ESC/POS printer reports through DLE EOT n (n = 1 to 4), the real-time status
/// transmission of the ESC/POS command reference.
enum class PrinterState { kReady, kCoverOpen, kPaperNearEnd, kPaperOut, kError };

/// How a printer behaves on its connections, beyond recording what it receives.
struct PrinterBehaviour {
  bool reads = true;                      ///< false: accepts and never reads, like a jammed printer
  bool answersStatus = true;              ///< answers DLE EOT n with one byte from its state
  bool oneConnection = false;             ///< resets a connection made while it serves another
  bool closesAtOnce = false;              ///< closes every connection as soon as it is accepted
  std::optional<std::size_t> resetAfter;  ///< resets the connection once that many bytes arrived
  std::string unsolicited;                ///< sent on every connection at once (automatic status back)
  int receiveBuffer = 0;                  ///< SO_RCVBUF of its connections; 0 keeps the system's
};

/// A network receipt printer on 127.0.0.1, modelled on an ESC/POS printer's raw TCP port:
/// accepts connections on a free port and records what each one delivered until the peer
/// closed it, answering real-time status requests from the state set, and misbehaving as its
/// PrinterBehaviour says. A sink made with `reads` false accepts connections but never reads,
/// like a printer that stopped taking paper.
class PrinterSink {
 public:
  explicit PrinterSink(bool reads = true);
  explicit PrinterSink(PrinterBehaviour behaviour);
  ~PrinterSink();
  PrinterSink(const PrinterSink&) = delete;
  PrinterSink& operator=(const PrinterSink&) = delete;

  [[nodiscard]] int port() const { return port_; }

  /// Waits until `count` connections have been closed by the agent; returns their bytes in
  /// the order they were closed (fewer when the limit passes).
  std::vector<std::string> waitJobs(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20));

  /// How many connections were accepted so far.
  [[nodiscard]] std::size_t accepted() const { return accepted_.load(); }

  /// The most connections it served at the same time.
  [[nodiscard]] std::size_t mostAtOnce() const { return mostAtOnce_.load(); }

  /// Connections reset because another was being served (PrinterBehaviour::oneConnection).
  [[nodiscard]] std::size_t refused() const { return refused_.load(); }

  /// What DLE EOT answers report from now on.
  void setState(PrinterState state) { state_ = state; }

  /// The one-byte answer to DLE EOT n in a state: fixed bits 0x12 plus the state's bits.
  static char statusByte(PrinterState state, int n);

 private:
  void acceptLoop();
  void serve(int fd);
  void finish(int fd, std::string data, bool reset);

  PrinterBehaviour behaviour_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::size_t> active_{0};
  std::atomic<std::size_t> mostAtOnce_{0};
  std::atomic<std::size_t> refused_{0};
  std::atomic<PrinterState> state_{PrinterState::kReady};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::vector<int> idle_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> jobs_;
};

/// A printer address on 127.0.0.1 whose connections never complete: its listener's queue is
/// full and nothing accepts, so the kernel drops further connection attempts and a
/// connecting agent waits for its own time-out.
class UnansweredPrinter {
 public:
  UnansweredPrinter();
  ~UnansweredPrinter();
  UnansweredPrinter(const UnansweredPrinter&) = delete;
  UnansweredPrinter& operator=(const UnansweredPrinter&) = delete;
  [[nodiscard]] int port() const { return port_; }

 private:
  int listenFd_ = -1;
  int fillerFd_ = -1;
  int port_ = 0;
};

/// A network printer on 127.0.0.1 that takes one job and hangs up on it: after reading some of
/// its bytes it closes the connection, or resets it (SO_LINGER 0). Its receive buffer is small,
/// so an agent sending a large job is still writing when it goes.
class HangingUpPrinter {
 public:
  enum class Ending { kClose, kReset };

  HangingUpPrinter(Ending ending, std::size_t readFirst);
  ~HangingUpPrinter();
  HangingUpPrinter(const HangingUpPrinter&) = delete;
  HangingUpPrinter& operator=(const HangingUpPrinter&) = delete;
  [[nodiscard]] int port() const { return port_; }

 private:
  void serveOne(Ending ending, std::size_t readFirst);

  int listenFd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace agenttest
