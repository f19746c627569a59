#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace agenttest {

/// A network receipt printer on 127.0.0.1: accepts raw TCP connections on a free port and
/// records what each one delivered until the peer closed it. A sink made with `reads` false
/// accepts connections but never reads, like a printer that stopped taking paper.
class PrinterSink {
 public:
  explicit PrinterSink(bool reads = true);
  ~PrinterSink();
  PrinterSink(const PrinterSink&) = delete;
  PrinterSink& operator=(const PrinterSink&) = delete;

  [[nodiscard]] int port() const { return port_; }

  /// Waits until `count` connections have been closed by the agent; returns their bytes in
  /// the order they were closed (fewer when the limit passes).
  std::vector<std::string> waitJobs(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20));

  /// How many connections were accepted so far.
  [[nodiscard]] std::size_t accepted() const { return accepted_.load(); }

 private:
  void acceptLoop();
  void serve(int fd);

  bool reads_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> accepted_{0};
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
