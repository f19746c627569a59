#include "printer_sink.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace agenttest {
namespace {

// A small receive buffer (set before listening, so accepted connections have it too) makes the
// agent's writes stall quickly.
constexpr int kSmallReceiveBuffer = 4096;

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return addr;
}

// A socket listening on a free port of 127.0.0.1; sets the port. A receive buffer set before
// listening is the one accepted connections get.
int listenOnLoopback(int backlog, int receiveBuffer, int& port, const std::string& who) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (receiveBuffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  sockaddr_in addr = loopback(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    throw std::runtime_error(who + " cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}


// Ends a connection with a reset instead of a close (SO_LINGER with a zero time-out).
void resetConnection(int fd) {
  const linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd);
}

// DLE EOT n: 10 04 n.
constexpr char kDLE = 0x10;
constexpr char kEOT = 0x04;

}  // namespace

PrinterSink::PrinterSink(bool reads)
    : PrinterSink(PrinterBehaviour{.reads = reads, .receiveBuffer = reads ? 0 : kSmallReceiveBuffer}) {}

PrinterSink::PrinterSink(PrinterBehaviour behaviour) : behaviour_(std::move(behaviour)) {
  listenFd_ = listenOnLoopback(128, behaviour_.receiveBuffer, port_, "printer sink");
  acceptor_ = std::thread([this] { acceptLoop(); });
}

char PrinterSink::statusByte(PrinterState state, int n) {
  // The bits per request (n = 1 printer, 2 offline cause, 3 error cause, 4 roll paper sensor).
  std::uint8_t bits = 0;
  switch (state) {
    case PrinterState::kReady:
      break;
    case PrinterState::kCoverOpen:
      bits = n == 1 ? 0x08 : n == 2 ? 0x04 : 0;  // offline; cover open
      break;
    case PrinterState::kPaperNearEnd:
      bits = n == 4 ? 0x0c : 0;  // near-end sensor
      break;
    case PrinterState::kPaperOut:
      bits = n == 1 ? 0x08 : n == 2 ? 0x20 : n == 4 ? 0x6c : 0;  // offline; stopped by paper end; end sensor
      break;
    case PrinterState::kError:
      bits = n == 1 ? 0x08 : n == 2 ? 0x40 : n == 3 ? 0x08 : 0;  // offline; error; autocutter error
      break;
  }
  return static_cast<char>(0x12 | bits);
}

PrinterSink::~PrinterSink() {
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  ::close(listenFd_);
  acceptor_.join();
  for (auto& worker : workers_) {
    worker.join();
  }
  for (const int fd : idle_) {
    ::close(fd);
  }
}

void PrinterSink::acceptLoop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) {
      continue;
    }
    const int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) {
      continue;
    }
    ++accepted_;
    if (behaviour_.oneConnection && active_.load() > 0) {
      ++refused_;
      resetConnection(fd);
      continue;
    }
    const std::size_t now = ++active_;
    for (std::size_t most = mostAtOnce_.load(); now > most && !mostAtOnce_.compare_exchange_weak(most, now);) {
    }
    if (!behaviour_.unsolicited.empty()) {
      ::send(fd, behaviour_.unsolicited.data(), behaviour_.unsolicited.size(), MSG_NOSIGNAL);
    }
    if (behaviour_.closesAtOnce) {
      finish(fd, {}, false);
      continue;
    }
    if (!behaviour_.reads) {
      std::lock_guard lock(mutex_);
      idle_.push_back(fd);
      changed_.notify_all();
      continue;
    }
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void PrinterSink::serve(int fd) {
  std::string data;
  std::size_t scanned = 0;  // where the search for status requests goes on
  char buf[65536];
  while (!stopping_) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) {
      continue;
    }
    std::size_t want = sizeof buf;
    if (behaviour_.resetAfter) {
      want = std::min(want, *behaviour_.resetAfter - data.size());
    }
    const ssize_t n = ::recv(fd, buf, want, 0);
    if (n <= 0) {
      break;
    }
    data.append(buf, static_cast<std::size_t>(n));
    if (behaviour_.resetAfter && data.size() >= *behaviour_.resetAfter) {
      finish(fd, std::move(data), true);
      return;
    }
    // Each complete DLE EOT n is answered at once with one byte.
    for (; scanned + 2 < data.size(); ++scanned) {
      const int n = static_cast<unsigned char>(data[scanned + 2]);
      if (data[scanned] == kDLE && data[scanned + 1] == kEOT && n >= 1 && n <= 4) {
        if (behaviour_.answersStatus) {
          const char reply = statusByte(state_.load(), n);
          ::send(fd, &reply, 1, MSG_NOSIGNAL);
        }
        scanned += 2;
      }
    }
  }
  finish(fd, std::move(data), false);
}

// Records the connection's bytes before it ends, so whoever learns of the end finds them, and
// stops counting it as served before the close, so the next connection is not taken for a second.
void PrinterSink::finish(int fd, std::string data, bool reset) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(data));
    --active_;
    changed_.notify_all();
  }
  if (reset) {
    resetConnection(fd);
  } else {
    ::close(fd);
  }
}

std::vector<std::string> PrinterSink::waitJobs(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return jobs_.size() >= count; });
  return jobs_;
}

UnansweredPrinter::UnansweredPrinter() {
  listenFd_ = listenOnLoopback(0, 0, port_, "unanswered printer");
  // One connection fills the queue of a backlog-0 listener.
  fillerFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in addr = loopback(port_);
  if (::connect(fillerFd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("unanswered printer cannot fill its queue");
  }
}

UnansweredPrinter::~UnansweredPrinter() {
  ::close(fillerFd_);
  ::close(listenFd_);
}

HangingUpPrinter::HangingUpPrinter(Ending ending, std::size_t readFirst) {
  listenFd_ = listenOnLoopback(4, kSmallReceiveBuffer, port_, "hanging-up printer");
  thread_ = std::thread([this, ending, readFirst] { serveOne(ending, readFirst); });
}

HangingUpPrinter::~HangingUpPrinter() {
  // Ends a wait in accept when no connection came.
  ::shutdown(listenFd_, SHUT_RDWR);
  thread_.join();
  ::close(listenFd_);
}

void HangingUpPrinter::serveOne(Ending ending, std::size_t readFirst) {
  const int fd = ::accept(listenFd_, nullptr, nullptr);
  if (fd < 0) {
    return;
  }
  char buf[4096];
  for (std::size_t got = 0; got < readFirst;) {
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, readFirst - got), 0);
    if (n <= 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  if (ending == Ending::kReset) {
    resetConnection(fd);
  } else {
    ::close(fd);
  }
}

}  // namespace agenttest
