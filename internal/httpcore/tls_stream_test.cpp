#include "httpcore/tls_stream.hpp"

#include "httpcore/readable.hpp"
#include "httpcore/serve.hpp"
#include "httpcore/test_support.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <csignal>
#include <array>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace httpcore {
namespace {
namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// The sizes that reads and writes take in turn: odd ones, some across a record's 16 KiB.
constexpr std::array<std::size_t, 6> kOddSizes = {1, 7, 1000, 16385, 65537, 333};

constexpr std::size_t kLargestPiece = *std::max_element(kOddSizes.begin(), kOddSizes.end());

std::size_t oddSize(std::size_t turn, std::size_t left) { return std::min(kOddSizes[turn % kOddSizes.size()], left); }

// Numbered bytes, which show a piece lost, doubled or out of order.
std::string numberedBytes(std::size_t size, unsigned offset) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 31 + offset) % 251);
  }
  return bytes;
}

// OpenSSL's own client on a blocking socket, run on a thread of its own. Blocking calls give up
// after 10 s, so a server that never answers fails the test instead of hanging it.
class Client {
 public:
  explicit Client(unsigned short port) : ctx_(SSL_CTX_new(TLS_client_method())) {
    // Small socket buffers: the kernel takes up little of what either side sends.
    socket_.open(tcp::v4());
    socket_.set_option(asio::socket_base::receive_buffer_size(64 << 10));
    socket_.set_option(asio::socket_base::send_buffer_size(64 << 10));
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    const timeval limit{.tv_sec = 10, .tv_usec = 0};
    for (const int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
      setsockopt(socket_.native_handle(), SOL_SOCKET, option, &limit, sizeof limit);
    }
    ssl_.reset(SSL_new(ctx_.get()));
    SSL_set_fd(ssl_.get(), socket_.native_handle());
    static constexpr unsigned char kALPN[] = {2, 'h', '2'};
    SSL_set_alpn_protos(ssl_.get(), kALPN, sizeof kALPN);
  }

  /// The server's certificate is checked against no CA at all, so the handshake fails.
  void verifyPeer() { SSL_set_verify(ssl_.get(), SSL_VERIFY_PEER, nullptr); }
  bool handshake() { return SSL_connect(ssl_.get()) == 1; }
  /// Writes the bytes in records of odd sizes.
  void write(std::string_view bytes) {
    for (std::size_t turn = 0; !bytes.empty(); ++turn) {
      std::size_t n = 0;
      if (SSL_write_ex(ssl_.get(), bytes.data(), oddSize(turn, bytes.size()), &n) != 1) {
        ADD_FAILURE() << "SSL_write_ex failed with " << bytes.size() << " bytes to go";
        return;
      }
      bytes.remove_prefix(n);
    }
  }
  /// Writes the bytes in one record.
  void writeRecord(std::string_view bytes) {
    std::size_t n = 0;
    EXPECT_EQ(SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &n), 1);
  }
  std::string read(std::size_t size) {
    std::string got;
    std::vector<char> piece(kLargestPiece);
    for (std::size_t turn = 0; got.size() < size; ++turn) {
      std::size_t n = 0;
      if (SSL_read_ex(ssl_.get(), piece.data(), oddSize(turn, size - got.size()), &n) != 1) {
        ADD_FAILURE() << "SSL_read_ex failed after " << got.size() << " bytes";
        break;
      }
      got.append(piece.data(), n);
    }
    return got;
  }
  /// What the next read comes to once the server has said all it had: SSL_ERROR_ZERO_RETURN
  /// after its close_notify.
  int readEnd() {
    char byte = 0;
    std::size_t n = 0;
    const int result = SSL_read_ex(ssl_.get(), &byte, 1, &n);
    return result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), result);
  }
  /// TLS 1.3 post-handshake message: the server must answer with a KeyUpdate of its own.
  void requestKeyUpdate() { EXPECT_EQ(SSL_key_update(ssl_.get(), SSL_KEY_UPDATE_REQUESTED), 1); }
  void closeNotify() { SSL_shutdown(ssl_.get()); }
  /// Sends the first `cut` bytes of the record that carries `bytes`, and never the rest.
  void writePartialRecord(std::string_view bytes, std::size_t cut) {
    BIO* held = BIO_new(BIO_s_mem());
    SSL_set0_wbio(ssl_.get(), held);
    std::size_t n = 0;
    ASSERT_EQ(SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &n), 1);
    char* record = nullptr;
    const long size = BIO_get_mem_data(held, &record);
    ASSERT_GT(static_cast<std::size_t>(size), cut);
    writeRaw({record, cut});
  }
  void writeRaw(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }

 private:
  asio::io_context io_;
  tcp::socket socket_{io_};
  base::ossl::SslCtxPtr ctx_;
  base::ossl::SslPtr ssl_;
};

class TLSStreamTest : public ::testing::Test {
 protected:
  using Serve = std::function<asio::awaitable<void>(TLSStream&)>;

  static void SetUpTestSuite() {
    // As in the agent: a write to a connection the peer closed is an error, not the end.
    std::signal(SIGPIPE, SIG_IGN);
    dir_ = new testsupport::TempDir();
    const testsupport::Certificates certs = testsupport::makeCertificates(dir_->path());
    auto context = loadHTTPSContext(certs.certPath, certs.keyPath);
    ASSERT_TRUE(context.has_value()) << context.error().message();
    context_ = new std::shared_ptr<asio::ssl::context>(*context);
  }
  static void TearDownTestSuite() {
    delete context_;
    delete dir_;
  }

  // Serves one connection with `serve` on the test's thread while `client` runs on a thread of
  // its own; both must come to their end.
  static void converse(const Serve& serve, const std::function<void(Client&)>& client) {
    asio::io_context io(1);
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::thread peer([&client, port = acceptor.local_endpoint().port()] {
      Client c(port);
      client(c);
    });
    bool served = false;
    const auto task = [&]() -> asio::awaitable<void> {
      auto [ec, socket] = co_await acceptor.async_accept(kUse);
      EXPECT_FALSE(ec) << ec.message();
      TLSStream stream(std::move(socket), (*context_)->native_handle());
      co_await serve(stream);
      served = true;
    };
    asio::co_spawn(io, task(), [](const std::exception_ptr& failure) {
      if (failure) {
        std::rethrow_exception(failure);
      }
    });
    io.run_for(std::chrono::seconds(30));
    peer.join();
    EXPECT_TRUE(served);
  }

 private:
  static inline testsupport::TempDir* dir_ = nullptr;
  static inline std::shared_ptr<asio::ssl::context>* context_ = nullptr;
};

asio::awaitable<error_code> handshake(TLSStream& stream) {
  auto [ec] = co_await stream.asyncHandshake(kUse);
  co_return ec;
}

// Reads `size` bytes in reads of odd sizes.
asio::awaitable<std::string> readAll(TLSStream& stream, std::size_t size) {
  std::string got;
  std::string failure;
  std::vector<char> piece(kLargestPiece);
  for (std::size_t turn = 0; got.size() < size; ++turn) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(piece.data(), oddSize(turn, size - got.size())), kUse);
    if (ec) {
      failure = fmt::format("read after {} bytes: {}", got.size(), ec.message());
      break;
    }
    got.append(piece.data(), n);
  }
  EXPECT_EQ(failure, "");
  co_return got;
}

// Writes the bytes in writes of odd sizes.
asio::awaitable<void> writeAll(TLSStream& stream, std::string_view bytes) {
  std::string failure;
  for (std::size_t turn = 0; !bytes.empty(); ++turn) {
    auto [ec, n] = co_await stream.async_write_some(asio::buffer(bytes.data(), oddSize(turn, bytes.size())), kUse);
    if (ec) {
      failure = fmt::format("write with {} bytes to go: {}", bytes.size(), ec.message());
      break;
    }
    bytes.remove_prefix(n);
  }
  EXPECT_EQ(failure, "");
}

TEST_F(TLSStreamTest, HandshakeChoosesALPNAndLargeMessagesCrossBothWaysInOddPieces) {
  const std::string up = numberedBytes((1 << 20) + 13, 1);
  const std::string down = numberedBytes((3 << 20) + 7, 2);
  converse(
      [&](TLSStream& stream) -> asio::awaitable<void> {
        const error_code ec = co_await handshake(stream);
        EXPECT_FALSE(ec) << ec.message();
        const unsigned char* protocol = nullptr;
        unsigned int length = 0;
        SSL_get0_alpn_selected(stream.nativeHandle(), &protocol, &length);
        EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(protocol), length), "h2");
        const std::string got = co_await readAll(stream, up.size());
        EXPECT_TRUE(got == up);
        co_await writeAll(stream, down);
        auto [closed] = co_await stream.asyncShutdown(kUse);
        EXPECT_FALSE(closed) << closed.message();
      },
      [&](Client& client) {
        ASSERT_TRUE(client.handshake());
        client.write(up);
        EXPECT_TRUE(client.read(down.size()) == down);
        EXPECT_EQ(client.readEnd(), SSL_ERROR_ZERO_RETURN);
      });
}

TEST_F(TLSStreamTest, AReadAndAWriteInFlightAtOnceCarryOnThroughAKeyUpdate) {
  // The client reads nothing until it has sent everything: the server's write stalls, and only
  // a read going on beside it lets both sides finish.
  const std::string up = numberedBytes(16 << 20, 3);
  const std::string down = numberedBytes(16 << 20, 4);
  converse(
      [&](TLSStream& stream) -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        const error_code ec = co_await handshake(stream);
        EXPECT_FALSE(ec) << ec.message();
        const std::string got = co_await (readAll(stream, up.size()) && writeAll(stream, down));
        EXPECT_TRUE(got == up);
      },
      [&](Client& client) {
        ASSERT_TRUE(client.handshake());
        client.write(std::string_view(up).substr(0, up.size() / 2));
        client.requestKeyUpdate();
        client.write(std::string_view(up).substr(up.size() / 2));
        EXPECT_TRUE(client.read(down.size()) == down);
      });
}

TEST_F(TLSStreamTest, HowThePeerEndedTheConnectionIsTheReadsError) {
  struct Case {
    const char* name;
    std::function<void(Client&)> end;
    error_code expected;
  };
  const Case cases[] = {
      {"close_notify", [](Client& c) { c.closeNotify(); }, asio::error::eof},
      {"closed without close_notify", [](Client&) {}, asio::ssl::error::stream_truncated},
      {"closed mid-record", [](Client& c) { c.writePartialRecord("never whole", 10); },
       asio::ssl::error::stream_truncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    converse(
        [&](TLSStream& stream) -> asio::awaitable<void> {
          const error_code handshook = co_await handshake(stream);
          EXPECT_FALSE(handshook) << handshook.message();
          const std::string hello = co_await readAll(stream, 5);
          EXPECT_EQ(hello, "hello");
          co_await writeAll(stream, "ok");
          std::array<char, 64> rest{};
          auto [ec, n] = co_await stream.async_read_some(asio::buffer(rest), kUse);
          EXPECT_EQ(ec, c.expected) << ec.message();
          EXPECT_EQ(n, 0U);
        },
        [&](Client& client) {
          ASSERT_TRUE(client.handshake());
          client.write("hello");
          // Read to the answer, session tickets included: a close with unread bytes would be a
          // reset.
          EXPECT_EQ(client.read(2), "ok");
          c.end(client);
        });
  }
}

// Closing from the server's side: close_notify goes out at once when the socket takes it, and
// a peer that reads nothing never holds the close up.
TEST_F(TLSStreamTest, ShutdownNowSendsCloseNotifyOrGivesUpWithoutWaiting) {
  converse(
      [&](TLSStream& stream) -> asio::awaitable<void> {
        const error_code handshook = co_await handshake(stream);
        EXPECT_FALSE(handshook) << handshook.message();
        co_await writeAll(stream, "bye");
        EXPECT_TRUE(stream.shutdownNow());
      },
      [&](Client& client) {
        ASSERT_TRUE(client.handshake());
        EXPECT_EQ(client.read(3), "bye");
        EXPECT_EQ(client.readEnd(), SSL_ERROR_ZERO_RETURN);
      });

  std::promise<void> closed;
  std::future<void> closedSeen = closed.get_future();
  converse(
      [&](TLSStream& stream) -> asio::awaitable<void> {
        const error_code handshook = co_await handshake(stream);
        EXPECT_FALSE(handshook) << handshook.message();
        // Fill both sockets' buffers: the client reads nothing until the server has closed.
        const std::string block = numberedBytes(kLargestPiece, 4);
        error_code ec;
        std::size_t written = 0;
        for (std::size_t n = 1; n > 0 && !ec;) {
          n = stream.writeNow(asio::buffer(block), ec);
          written += n;
        }
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_GT(written, 0U);
        EXPECT_FALSE(stream.shutdownNow());
        closed.set_value();
      },
      [&](Client& client) {
        ASSERT_TRUE(client.handshake());
        EXPECT_EQ(closedSeen.wait_for(std::chrono::seconds(20)), std::future_status::ready);
      });
}

TEST_F(TLSStreamTest, AFailedHandshakeGivesOpenSSLsReason) {
  struct Case {
    const char* name;
    std::function<void(Client&)> client;
    std::string reason;  // in the error's message; empty: the stream was cut short
  };
  const Case cases[] = {
      {"plain HTTP", [](Client& c) { c.writeRaw("GET / HTTP/1.1\r\nHost: x\r\n\r\n"); }, "http request"},
      {"a client that does not trust the certificate",
       [](Client& c) {
         c.verifyPeer();
         EXPECT_FALSE(c.handshake());
       },
       "unknown ca"},
      {"closed before a byte", [](Client&) {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    converse(
        [&](TLSStream& stream) -> asio::awaitable<void> {
          const error_code ec = co_await handshake(stream);
          if (c.reason.empty()) {
            EXPECT_EQ(ec, asio::ssl::error::stream_truncated) << ec.message();
          } else {
            EXPECT_EQ(ec.category(), asio::error::get_ssl_category()) << ec.message();
            EXPECT_NE(ec.message().find(c.reason), std::string::npos) << ec.message();
          }
        },
        c.client);
  }
}

TEST_F(TLSStreamTest, WaitingToReadSeesBytesThatOpenSSLAlreadyHolds) {
  converse(
      [&](TLSStream& stream) -> asio::awaitable<void> {
        const error_code handshook = co_await handshake(stream);
        EXPECT_FALSE(handshook) << handshook.message();
        // One record: a read of one byte leaves the rest with OpenSSL, none in the socket.
        std::array<char, 1> first{};
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(first), kUse);
        EXPECT_FALSE(ec);
        EXPECT_TRUE(stream.pending());
        auto [waited] = co_await asyncWaitReadable(stream, kUse);
        EXPECT_FALSE(waited);
        const std::string rest = co_await readAll(stream, 10);
        EXPECT_EQ(std::string(first.data(), n) + rest, "hello world");
        co_await writeAll(stream, "ok");
      },
      [&](Client& client) {
        ASSERT_TRUE(client.handshake());
        client.writeRecord("hello world");
        EXPECT_EQ(client.read(2), "ok");
      });
}

}  // namespace
}  // namespace httpcore
