/*
 * Builds raw HTTP/2 frames as byte strings and exchanges them over one TLS connection. The
 * functions in h2 only compose bytes, nearly all through frame(), and a test passes them to
 * send(), beginning with preface(). Incoming bytes collect in buffer_, which fill() tops up until
 * a deadline and readFrame() cuts into frames. Nothing here answers SETTINGS or tracks stream
 * state, so a test has to do that itself.
 */
#include "h2_client.hpp"

#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace agenttest {
namespace h2 {
namespace {

// HPACK prefix integer: a value below 2^prefixBits - 1 shares the first byte, a larger one fills
// the prefix with ones and continues in groups of seven bits, lowest first. With 7 bits, 10
// becomes 0A, while 300 leaves 173 after subtracting 127 and becomes 7F AD 01.
void appendInteger(std::string& out, std::uint8_t prefixBits, std::uint8_t firstByte, std::size_t value) {
  const std::size_t max = (1U << prefixBits) - 1;
  if (value < max) {
    out.push_back(static_cast<char>(firstByte | value));
    return;
  }
  out.push_back(static_cast<char>(firstByte | max));
  value -= max;
  while (value >= 128) {
    out.push_back(static_cast<char>((value % 128) + 128));
    value /= 128;
  }
  // Written even when it is zero: 127 with a 7-bit prefix is 7F 00, because a full prefix
  // announces at least one more byte.
  out.push_back(static_cast<char>(value));
}

}  // namespace

std::string preface() { return "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(kSettings, 0, 0, ""); }

// Nine header bytes, big-endian, then the payload. The length field has 24 bits, so a payload must
// stay below 16 MiB.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
  std::string out;
  const std::size_t n = payload.size();
  out.push_back(static_cast<char>((n >> 16) & 0xFF));
  out.push_back(static_cast<char>((n >> 8) & 0xFF));
  out.push_back(static_cast<char>(n & 0xFF));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((stream >> shift) & 0xFF));
  }
  return out + payload;
}

// END_HEADERS is set on the frame, so the whole field block has to fit in this one frame; no
// CONTINUATION follows.
std::string headers(std::uint32_t stream, const std::vector<std::pair<std::string, std::string>>& fields,
                    bool endStream) {
  std::string block;
  for (const auto& [name, value] : fields) {
    block.push_back(0);  // literal without indexing, new name
    // First byte 0 leaves the top bit clear, which marks the string as plain octets rather than
    // Huffman-coded.
    appendInteger(block, 7, 0, name.size());
    block += name;
    appendInteger(block, 7, 0, value.size());
    block += value;
  }
  return frame(kHeaders, static_cast<std::uint8_t>(kEndHeaders | (endStream ? kEndStream : 0)), stream, block);
}

// Splits at 16384 bytes, the largest payload a peer must accept by default: 40000 bytes give
// frames of 16384, 16384 and 7232, and only the last can carry END_STREAM. Empty input still gives
// one empty frame, so a stream can be ended without data. Flow-control windows are not consulted.
std::string data(std::uint32_t stream, const std::string& bytes, bool endStream) {
  std::string out;
  for (std::size_t at = 0; at < bytes.size() || (at == 0 && bytes.empty()); at += 16384) {
    const std::string chunk = bytes.substr(at, 16384);
    const bool last = at + 16384 >= bytes.size();
    out += frame(kData, (last && endStream) ? kEndStream : 0, stream, chunk);
    if (bytes.empty()) {
      break;
    }
  }
  return out;
}

// The explicit size keeps the zero bytes, at which a plain C string would stop: 9 header bytes
// plus 23 of text make 32. The header announces 5 bytes, so the next header starts at "ge-", a
// length of 6776109.
std::string garbageFrames() { return {"\x00\x00\x05\xff\x00\x00\x00\x00\x00garbage-garbage-garbage", 32}; }

std::vector<std::pair<std::string, std::string>> requestHeaders(const std::string& method, const std::string& path) {
  return {{":method", method}, {":scheme", "https"}, {":authority", "127.0.0.1"}, {":path", path}};
}

std::string rstStream(std::uint32_t stream, std::uint32_t errorCode) {
  std::string payload;
  for (int shift = 24; shift >= 0; shift -= 8) {
    payload.push_back(static_cast<char>((errorCode >> shift) & 0xFF));
  }
  return frame(kRstStream, 0, stream, payload);
}

}  // namespace h2

H2Client::H2Client(int port, const char* from) : fd_(testsupport::connectLoopback(port, from)) {
  if (fd_ < 0) {
    throw std::runtime_error("connect failed");
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // ALPN wire format: each protocol name is preceded by its length.
  static const unsigned char kALPN[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(ctx, kALPN, sizeof kALPN);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd_);
  ctx_ = ctx;
  ssl_ = ssl;
  if (SSL_connect(ssl) != 1) {
    throw std::runtime_error("TLS handshake failed");
  }
}

H2Client::~H2Client() {
  if (ssl_ != nullptr) {
    // SSL_free leaves a descriptor given through SSL_set_fd open, hence the separate close below.
    SSL_free(static_cast<SSL*>(ssl_));
  }
  if (ctx_ != nullptr) {
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
  }
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

// The certificate is borrowed from the connection and not freed; the number and its hex text are
// owned here. Without a certificate the result is empty.
std::string H2Client::peerSerial() const {
  X509* cert = SSL_get0_peer_certificate(static_cast<SSL*>(ssl_));
  BIGNUM* serial = cert != nullptr ? ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr) : nullptr;
  char* hex = serial != nullptr ? BN_bn2hex(serial) : nullptr;
  std::string text = hex != nullptr ? hex : "";
  OPENSSL_free(hex);
  BN_free(serial);
  return text;
}

// The protocol name is not null-terminated, so its length is needed; if none was agreed, the
// result is empty.
std::string H2Client::alpn() const {
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(static_cast<SSL*>(ssl_), &proto, &len);
  return std::string(reinterpret_cast<const char*>(proto), len);
}

void H2Client::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const int n = SSL_write(static_cast<SSL*>(ssl_), bytes.data() + sent, static_cast<int>(bytes.size() - sent));
    if (n <= 0) {
      throw std::runtime_error("TLS write failed");
    }
    sent += static_cast<std::size_t>(n);
  }
}

bool H2Client::fill(std::size_t want, std::chrono::steady_clock::time_point deadline) {
  char buf[65536];
  while (buffer_.size() < want) {
    // Bytes OpenSSL has already decrypted no longer show on the socket, so polling while some are
    // pending could wait out the deadline for nothing.
    if (SSL_pending(static_cast<SSL*>(ssl_)) == 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return false;
      }
    }
    const int n = SSL_read(static_cast<SSL*>(ssl_), buf, sizeof buf);
    if (n <= 0) {
      const int err = SSL_get_error(static_cast<SSL*>(ssl_), n);
      if (err == SSL_ERROR_WANT_READ) {
        continue;
      }
      return false;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// The limit starts afresh for each frame, and the flag outlives the frame because later reads
// overwrite it.
bool H2Client::closesWithGoAway(std::chrono::milliseconds limit) {
  H2Frame frame;
  bool goaway = false;
  while (readFrame(frame, limit)) {
    goaway = goaway || frame.type == h2::kGoAway;
  }
  return goaway;
}

// One deadline covers header and payload. On failure the frame is untouched and partial bytes stay
// in buffer_, so a later call resumes at the same frame.
bool H2Client::readFrame(H2Frame& frame, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (!fill(9, deadline)) {
    return false;
  }
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(buffer_[i]); };
  const std::size_t length = (static_cast<std::size_t>(byte(0)) << 16) | (byte(1) << 8) | byte(2);
  if (!fill(9 + length, deadline)) {
    return false;
  }
  frame.type = byte(3);
  frame.flags = byte(4);
  // The top bit of the stream field is reserved and masked off.
  frame.stream = ((static_cast<std::uint32_t>(byte(5)) & 0x7F) << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8);
  frame.payload = buffer_.substr(9, length);
  buffer_.erase(0, 9 + length);
  return true;
}

// Only shuts the socket down, without a TLS close_notify; fd_ stays open until the destructor
// closes it.
void H2Client::drop() {
  ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace agenttest
