#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace agenttest {

/// A blocking TCP client on 127.0.0.1 for byte-exact exchanges.
class RawClient {
 public:
  /// Connects to the port on 127.0.0.1 from the address given (testsupport::connectLoopback).
  explicit RawClient(int port, const char* from = "127.0.0.1");
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void send(const std::string& bytes);
  /// Reads until the peer closes or the limit passes.
  std::string readAll(std::chrono::milliseconds limit = std::chrono::seconds(10));
  /// Reads until the buffer contains the text, or the limit passes; returns what was read.
  std::string readUntil(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));
  /// Reads one HTTP/1.1 response (status line, headers, Content-Length body).
  std::string readResponse(std::chrono::milliseconds limit = std::chrono::seconds(10));
  void closeWrite();
  /// Whether the peer has closed the connection (with nothing left unread), waiting for it up
  /// to the limit.
  bool closedByPeer(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  int fd_ = -1;
  std::string pending_;
};

/// A parsed HTTP response.
struct HTTPResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  [[nodiscard]] std::optional<std::string> header(const std::string& name) const;
};

/// Parses one response; the body is what follows the header block.
HTTPResponse parseResponse(const std::string& raw);

}  // namespace agenttest
