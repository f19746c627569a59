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

// A socket listening on a free port of 127.0.0.1; sets the port.
int listenOnLoopback(int backlog, bool smallReceiveBuffer, int& port, const std::string& who) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (smallReceiveBuffer) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSmallReceiveBuffer, sizeof kSmallReceiveBuffer);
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

}  // namespace

PrinterSink::PrinterSink(bool reads) : reads_(reads) {
  listenFd_ = listenOnLoopback(128, !reads_, port_, "printer sink");
  acceptor_ = std::thread([this] { acceptLoop(); });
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
    if (!reads_) {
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
  char buf[65536];
  while (!stopping_) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) {
      continue;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      break;
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(data));
  changed_.notify_all();
}

std::vector<std::string> PrinterSink::waitJobs(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return jobs_.size() >= count; });
  return jobs_;
}

UnansweredPrinter::UnansweredPrinter() {
  listenFd_ = listenOnLoopback(0, false, port_, "unanswered printer");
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
  listenFd_ = listenOnLoopback(4, true, port_, "hanging-up printer");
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
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  ::close(fd);
}

}  // namespace agenttest
