#include "raw_client.hpp"

#include "support/loopback.hpp"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <stdexcept>

namespace agenttest {

RawClient::RawClient(int port, const char* from) : fd_(testsupport::connectLoopback(port, from)) {
  if (fd_ < 0) {
    throw std::runtime_error("connect to agent failed");
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

void RawClient::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) {
        continue;
      }
      throw std::runtime_error("send failed");
    }
    sent += static_cast<std::size_t>(n);
  }
}

void RawClient::closeWrite() { ::shutdown(fd_, SHUT_WR); }

bool RawClient::closedByPeer(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) {
    return false;
  }
  char byte = 0;
  const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

std::string RawClient::readUntil(const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (pending_.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      break;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      break;
    }
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      break;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
  }
  const auto at = pending_.find(text);
  const std::size_t take = at == std::string::npos ? pending_.size() : at + text.size();
  std::string out = pending_.substr(0, take);
  pending_.erase(0, take);
  return out;
}

std::string RawClient::readAll(std::chrono::milliseconds limit) {
  // A marker that never occurs: read until the peer closes or time runs out.
  return readUntil(std::string("\0\xff\0never", 8), limit);
}

std::string RawClient::readResponse(std::chrono::milliseconds limit) {
  std::string head = readUntil("\r\n\r\n", limit);
  const HTTPResponse parsed = parseResponse(head);
  const auto length = parsed.header("Content-Length");
  std::size_t want = length ? std::stoul(*length) : 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (pending_.size() < want && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) {
      continue;
    }
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      break;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
  }
  want = std::min(want, pending_.size());
  head += pending_.substr(0, want);
  pending_.erase(0, want);
  return head;
}

std::optional<std::string> HTTPResponse::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) {
      return value;
    }
  }
  return std::nullopt;
}

HTTPResponse parseResponse(const std::string& raw) {
  HTTPResponse res;
  const auto headEnd = raw.find("\r\n\r\n");
  const std::string head = raw.substr(0, headEnd);
  res.body = headEnd == std::string::npos ? "" : raw.substr(headEnd + 4);
  std::istringstream in(head);
  std::string line;
  std::getline(in, line);
  if (line.size() >= 12) {
    res.status = std::stoi(line.substr(9, 3));
  }
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos) {
      continue;
    }
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    res.headers.emplace_back(line.substr(0, colon), value);
  }
  return res;
}

}  // namespace agenttest
