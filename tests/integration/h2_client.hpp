#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace agenttest {

/// One HTTP/2 frame as read from the wire.
struct H2Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

/// HTTP/2 frame types and flags the tests use (RFC 9113 section 6).
namespace h2 {
inline constexpr std::uint8_t kData = 0x0, kHeaders = 0x1, kRstStream = 0x3, kSettings = 0x4, kGoAway = 0x7;
inline constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4, kAck = 0x1;

/// The client connection preface followed by an empty SETTINGS frame.
std::string preface();
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload);
/// A HEADERS frame whose fields are HPACK literals without indexing (RFC 7541 6.2.2).
std::string headers(std::uint32_t stream, const std::vector<std::pair<std::string, std::string>>& fields,
                    bool endStream);
std::string data(std::uint32_t stream, const std::string& bytes, bool endStream);
std::string rstStream(std::uint32_t stream, std::uint32_t errorCode);
/// Bytes that break the framing once the preface is through: a frame of an unknown type whose
/// payload ends early, so the rest reads as a frame header announcing more than the peer
/// allows (a connection error, RFC 9113 4.2).
std::string garbageFrames();
/// The pseudo-header fields of a request to the agent over https.
std::vector<std::pair<std::string, std::string>> requestHeaders(const std::string& method, const std::string& path);
}  // namespace h2

/// A blocking TLS client that offers only "h2" through ALPN and speaks raw frames, so tests
/// can send what a real client library would refuse to (resets mid-body, garbage).
class H2Client {
 public:
  /// Connects to the port on 127.0.0.1 from the address given (testsupport::connectLoopback)
  /// and completes the TLS handshake.
  explicit H2Client(int port, const char* from = "127.0.0.1");
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  [[nodiscard]] std::string alpn() const;
  /// The serial number of the certificate the server presented, in upper-case hexadecimal.
  [[nodiscard]] std::string peerSerial() const;
  void send(const std::string& bytes);
  /// Reads the next frame; false when the connection closed or the limit passed.
  bool readFrame(H2Frame& frame, std::chrono::milliseconds limit = std::chrono::seconds(10));
  /// Reads frames until the connection closes (or one takes longer than the limit); true when
  /// one of them was a GOAWAY.
  bool closesWithGoAway(std::chrono::milliseconds limit = std::chrono::seconds(10));
  /// Closes the TCP connection at once.
  void drop();

 private:
  bool fill(std::size_t want, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  void* ctx_ = nullptr;
  void* ssl_ = nullptr;
  std::string buffer_;
};

}  // namespace agenttest
