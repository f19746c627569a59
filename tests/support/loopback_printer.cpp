#include "support/loopback_printer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace testsupport {
namespace {

// A small receive buffer (set before listening, so accepted connections have it too) makes a
// sender's writes stall quickly on a printer that stops reading.
constexpr int kSmallReceiveBuffer = 4096;

// Ends a connection with a reset instead of a close (SO_LINGER with a zero time-out).
void resetConnection(int fd) {
  const linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd);
}

// A socket bound to the IPv4 address and port (a free one for 0) and listening; sets the port.
int bindListener(const std::string& address, int backlog, bool smallReceiveBuffer, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (smallReceiveBuffer) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSmallReceiveBuffer, sizeof kSmallReceiveBuffer);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

LoopbackPrinter::LoopbackPrinter(Options options) : options_(std::move(options)) {
  const bool recording = options_.mode == Mode::kRecord;
  if (options_.mode == Mode::kNeverAccept) {
    // One connection fills the queue of a backlog-0 listener; the kernel drops further attempts.
    listenFd_ = bindListener("127.0.0.1", 0, false, port_);
    fillerFd_ = connectLoopback(port_);
    if (fillerFd_ < 0) {
      throw std::runtime_error("cannot fill the listen queue");
    }
    return;
  }
  port_ = options_.port;
  listenFd_ = bindListener(options_.address, 128, !recording, port_);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackPrinter::~LoopbackPrinter() {
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  if (acceptor_.joinable()) {
    acceptor_.join();
  }
  for (auto& worker : workers_) {
    worker.join();
  }
  for (const int fd : held_) {
    ::close(fd);
  }
  if (fillerFd_ >= 0) {
    ::close(fillerFd_);
  }
  ::close(listenFd_);
}

void LoopbackPrinter::acceptLoop() {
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
    if (options_.oneConnection && active_.load() > 0) {
      ++refused_;
      resetConnection(fd);
      continue;
    }
    const std::size_t now = ++active_;
    for (std::size_t most = mostAtOnce_.load(); now > most && !mostAtOnce_.compare_exchange_weak(most, now);) {
    }
    sendAll(fd, options_.unsolicited);
    if (options_.mode == Mode::kNeverRead) {
      std::lock_guard lock(mutex_);
      held_.push_back(fd);
      changed_.notify_all();
      continue;
    }
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void LoopbackPrinter::serve(int fd) {
  const bool cutsOff = options_.mode == Mode::kCloseAfter || options_.mode == Mode::kResetAfter;
  std::string data;
  char buf[65536];
  while (!stopping_ && !(cutsOff && data.size() >= options_.after)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) {
      continue;
    }
    const std::size_t want = cutsOff ? std::min(sizeof buf, options_.after - data.size()) : sizeof buf;
    const ssize_t n = ::recv(fd, buf, want, 0);
    if (n <= 0) {
      break;
    }
    const std::size_t fresh = data.size();
    data.append(buf, static_cast<std::size_t>(n));
    if (options_.responder) {
      sendAll(fd, options_.responder(data, fresh));
    }
  }
  finish(fd, std::move(data));
}

// Records the connection's bytes before it ends, so whoever learns of the end finds them, and
// stops counting it as served before the close, so the next connection is not taken for a second.
void LoopbackPrinter::finish(int fd, std::string data) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(data));
    --active_;
    changed_.notify_all();
  }
  if (options_.mode == Mode::kResetAfter) {
    resetConnection(fd);
  } else {
    ::close(fd);
  }
}

std::vector<std::string> LoopbackPrinter::waitJobs(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return jobs_.size() >= count; });
  return jobs_;
}

}  // namespace testsupport
