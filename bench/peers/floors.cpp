// What the agent's libraries and a network job cost on their own, before any of the agent's
// code: the floors under bench/floors.sh's rows. One program, four measures:
//
//   floors rss [CERT KEY]    resident KiB of this process, which links what the agent links
//                            (OpenSSL, nghttp2, Boost.JSON, fmt, the C++ runtime), after a
//                            TLS server context has loaded CERT and KEY when they are given
//   floors tls CERT KEY N    heap bytes OpenSSL keeps per idle server connection after N
//                            handshakes (server side only; the client ends are freed first)
//   floors h2 N              heap bytes of one idle nghttp2 server session after the client's
//                            preface and SETTINGS, averaged over N sessions
//   floors leg PORT SECONDS  1 KiB jobs per second to the printer on PORT, one at a time, with
//                            blocking calls and nothing else: connect, send, half-close, read
//                            to the printer's close, close
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::size_t heapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

SSL_CTX* serverContext(const char* cert, const char* key) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, cert) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1) {
    ERR_print_errors_fp(stderr);
    std::exit(1);
  }
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  return ctx;
}

int rss(int argc, char** argv) {
  if (argc >= 4) {
    serverContext(argv[2], argv[3]);
  }
  // Touch the other libraries the way any use of them does.
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  const std::string text = boost::json::serialize(boost::json::parse(R"({"ok":true})")) + fmt::format("{}", 1);
  if (text.empty()) {
    return 1;
  }
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      std::printf("%ld\n", std::strtol(line.c_str() + 6, nullptr, 10));
    }
  }
  return 0;
}

int tls(char** argv) {
  SSL_CTX* server = serverContext(argv[2], argv[3]);
  SSL_CTX* client = SSL_CTX_new(TLS_client_method());
  const int count = std::atoi(argv[4]);
  std::vector<SSL*> servers;
  std::vector<SSL*> clients;
  std::size_t before = 0;
  // The first handshake makes what every later one shares; it is not counted.
  for (int i = -1; i < count; ++i) {
    if (i == 0) {
      before = heapInUse();
    }
    std::array<int, 2> ends{};
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends.data()) != 0) {
      std::perror("socketpair");
      return 1;
    }
    SSL* s = SSL_new(server);
    SSL_set_fd(s, ends[0]);
    SSL* c = SSL_new(client);
    SSL_set_fd(c, ends[1]);
    std::thread peer([c] { SSL_connect(c); });
    const int accepted = SSL_accept(s);
    peer.join();
    if (accepted != 1) {
      ERR_print_errors_fp(stderr);
      return 1;
    }
    if (i >= 0) {
      servers.push_back(s);
      clients.push_back(c);
    }
  }
  for (SSL* c : clients) {
    SSL_free(c);
  }
  std::printf("%zu\n", (heapInUse() - before) / static_cast<std::size_t>(count));
  return 0;
}

ssize_t sendAll(nghttp2_session*, const std::uint8_t*, std::size_t length, int, void*) {
  return static_cast<ssize_t>(length);
}

int h2(char** argv) {
  const int count = std::atoi(argv[2]);
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_send_callback(callbacks, sendAll);
  static constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x00\x04\x00\x00\x00\x00\x00";
  std::vector<nghttp2_session*> sessions;
  const std::size_t before = heapInUse();
  for (int i = 0; i < count; ++i) {
    nghttp2_session* session = nullptr;
    nghttp2_session_server_new(&session, callbacks, nullptr);
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 1);
    nghttp2_session_mem_recv(session, reinterpret_cast<const std::uint8_t*>(kPreface), sizeof kPreface - 1);
    nghttp2_session_send(session);
    sessions.push_back(session);
  }
  std::printf("%zu\n", (heapInUse() - before) / static_cast<std::size_t>(count));
  return 0;
}

int leg(char** argv) {
  sockaddr_in printer{};
  printer.sin_family = AF_INET;
  printer.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
  printer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto length = std::chrono::duration<double>(std::atof(argv[3]));
  std::array<char, 1024> job{};
  job.fill('x');
  std::array<char, 4096> drain{};
  const auto start = std::chrono::steady_clock::now();
  long jobs = 0;
  for (;;) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&printer), sizeof printer) != 0) {
      std::perror("connect");
      return 1;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::send(fd, job.data(), job.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(job.size())) {
      std::perror("send");
      return 1;
    }
    ::shutdown(fd, SHUT_WR);
    while (::read(fd, drain.data(), drain.size()) > 0) {
    }
    ::close(fd);
    ++jobs;
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed >= length) {
      std::printf("%.2f\n", static_cast<double>(jobs) / elapsed.count());
      return 0;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "rss") {
    return rss(argc, argv);
  }
  if (what == "tls" && argc == 5) {
    return tls(argv);
  }
  if (what == "h2" && argc == 3) {
    return h2(argv);
  }
  if (what == "leg" && argc == 4) {
    return leg(argv);
  }
  std::fprintf(stderr, "usage: floors rss [CERT KEY] | tls CERT KEY N | h2 N | leg PORT SECONDS\n");
  return 2;
}
