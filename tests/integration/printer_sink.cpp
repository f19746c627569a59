#include "printer_sink.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace agenttest {

PrinterSink::PrinterSink(bool reads) : reads_(reads) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (!reads_) {
    // A small receive buffer makes the agent's writes stall quickly.
    const int small = 4096;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 128) != 0) {
    throw std::runtime_error("printer sink cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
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
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 0) != 0) {
    throw std::runtime_error("unanswered printer cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // One connection fills the queue of a backlog-0 listener.
  fillerFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(fillerFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("unanswered printer cannot fill its queue");
  }
}

UnansweredPrinter::~UnansweredPrinter() {
  ::close(fillerFd_);
  ::close(listenFd_);
}

}  // namespace agenttest
