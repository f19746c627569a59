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
  explicit RawClient(int port);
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
