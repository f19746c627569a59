#include "printagent/h2_session.hpp"

#include "base/log.hpp"
#include "printagent/http_session.hpp"
#include "printagent/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace printagent {
namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kMaxConcurrentStreams = 250;
constexpr std::int32_t kWindowSize = 1 << 20;

// One request/response exchange on a stream.
struct Exchange {
  Request request;
  std::size_t headerBytes = 0;
  bool rejected = false;  // answered early (oversized), the rest of the request is dropped
  bool dispatched = false;
  Response response;
  std::vector<std::string> headerStore;  // keeps the header texts alive while nghttp2 sends them
  std::size_t sent = 0;
};

// Headers that belong to one HTTP/1.1 connection and must not appear in HTTP/2 (RFC 9113 8.2.2).
bool connectionSpecific(std::string_view name) {
  for (std::string_view banned : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"}) {
    if (beast::iequals(name, banned)) {
      return true;
    }
  }
  return false;
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(const asio::any_io_executor& executor, const Server& server)
      : executor_(executor), server_(server), wake_(executor, asio::steady_timer::time_point::max()) {}

  ~Connection() {
    if (session_ != nullptr) {
      nghttp2_session_del(session_);
    }
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool start();
  asio::awaitable<void> run(asio::ssl::stream<asio::ip::tcp::socket>& stream, beast::flat_buffer& buffer);

  // Callback bodies.
  int onBeginHeaders(const nghttp2_frame* frame);
  int onHeader(const nghttp2_frame* frame, std::string_view name, std::string_view value);
  int onDataChunk(std::int32_t streamId, const std::uint8_t* data, std::size_t len);
  int onFrameRecv(const nghttp2_frame* frame);
  int onStreamClose(std::int32_t streamId);
  ssize_t readBody(std::int32_t streamId, std::uint8_t* buf, std::size_t length, std::uint32_t* flags);

 private:
  asio::awaitable<void> readLoop(asio::ssl::stream<asio::ip::tcp::socket>& stream, beast::flat_buffer& buffer);
  asio::awaitable<void> writeLoop(asio::ssl::stream<asio::ip::tcp::socket>& stream);
  void dispatch(std::int32_t streamId);
  void submitResponse(std::int32_t streamId, Response response, bool headOnly);
  void wakeWriter() { wake_.cancel(); }
  // Ends a stream whose handler failed, if it is still open.
  void resetStream(std::int32_t streamId) {
    if (!closed_ && exchanges_.count(streamId) != 0) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, streamId, NGHTTP2_INTERNAL_ERROR);
      wakeWriter();
    }
  }

  asio::any_io_executor executor_;
  const Server& server_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<Exchange>> exchanges_;
  asio::steady_timer wake_;
  bool closed_ = false;
};

Connection* self(void* userData) { return static_cast<Connection*>(userData); }

int onBeginHeadersCallback(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
  return self(userData)->onBeginHeaders(frame);
}

int onHeaderCallback(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                     const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* userData) {
  return self(userData)->onHeader(frame, {reinterpret_cast<const char*>(name), namelen},
                                  {reinterpret_cast<const char*>(value), valuelen});
}

int onDataChunkRecvCallback(nghttp2_session*, std::uint8_t, std::int32_t streamId, const std::uint8_t* data,
                            std::size_t len, void* userData) {
  return self(userData)->onDataChunk(streamId, data, len);
}

int onFrameRecvCallback(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
  return self(userData)->onFrameRecv(frame);
}

int onStreamCloseCallback(nghttp2_session*, std::int32_t streamId, std::uint32_t, void* userData) {
  return self(userData)->onStreamClose(streamId);
}

ssize_t readBodyCallback(nghttp2_session*, std::int32_t streamId, std::uint8_t* buf, std::size_t length,
                         std::uint32_t* dataFlags, nghttp2_data_source*, void* userData) {
  return self(userData)->readBody(streamId, buf, length, dataFlags);
}

bool Connection::start() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) {
    return false;
  }
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, onBeginHeadersCallback);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeaderCallback);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, onDataChunkRecvCallback);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrameRecvCallback);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onStreamCloseCallback);
  const int rv = nghttp2_session_server_new(&session_, callbacks, this);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) {
    session_ = nullptr;
    return false;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kWindowSize)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kHeaderLimit},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) {
    return false;
  }
  // A larger connection window lets big print bodies arrive without stalls.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kWindowSize);
  return true;
}

int Connection::onBeginHeaders(const nghttp2_frame* frame) {
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    auto exchange = std::make_unique<Exchange>();
    exchange->request.version(20);
    exchanges_[frame->hd.stream_id] = std::move(exchange);
  }
  return 0;
}

int Connection::onHeader(const nghttp2_frame* frame, std::string_view name, std::string_view value) {
  const auto it = exchanges_.find(frame->hd.stream_id);
  if (it == exchanges_.end()) {
    return 0;  // trailers or a stream already gone
  }
  Exchange& ex = *it->second;
  ex.headerBytes += name.size() + value.size() + 32;
  if (ex.headerBytes > kHeaderLimit) {
    // The stream is refused; the connection goes on.
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  Request& req = ex.request;
  if (name == ":method") {
    req.method_string(value);
  } else if (name == ":path") {
    req.target(value);
  } else if (name == ":authority") {
    req.set(http::field::host, value);
  } else if (!name.empty() && name[0] != ':') {
    req.insert(name, value);
  }
  return 0;
}

int Connection::onDataChunk(std::int32_t streamId, const std::uint8_t* data, std::size_t len) {
  const auto it = exchanges_.find(streamId);
  if (it == exchanges_.end()) {
    return 0;
  }
  Exchange& ex = *it->second;
  if (ex.rejected) {
    return 0;
  }
  if (ex.request.body().size() + len > kBodyLimit) {
    ex.rejected = true;
    Response res{http::status::payload_too_large, 11};
    applyCORS(res, ex.request);
    writeErr(res, 413, "request body too large");
    ex.request.body().clear();
    submitResponse(streamId, std::move(res), false);
    return 0;
  }
  ex.request.body().append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int Connection::onFrameRecv(const nghttp2_frame* frame) {
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    dispatch(frame->hd.stream_id);
  }
  return 0;
}

int Connection::onStreamClose(std::int32_t streamId) {
  exchanges_.erase(streamId);
  return 0;
}

void Connection::dispatch(std::int32_t streamId) {
  const auto it = exchanges_.find(streamId);
  if (it == exchanges_.end() || it->second->dispatched || it->second->rejected) {
    return;
  }
  Exchange& ex = *it->second;
  ex.dispatched = true;
  if (ex.request.method_string().empty() || ex.request.target().empty()) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, streamId, NGHTTP2_PROTOCOL_ERROR);
    wakeWriter();
    return;
  }
  ex.request.content_length(ex.request.body().size());
  // Each request runs on a task of its own; the connection outlives it through the shared
  // pointer, and an answer for a stream that has gone meanwhile is dropped.
  asio::co_spawn(
      executor_,
      [conn = shared_from_this(), streamId, request = std::move(ex.request)]() mutable -> asio::awaitable<void> {
        try {
          Response response = co_await conn->server_.Serve(request);
          conn->submitResponse(streamId, std::move(response), request.method() == http::verb::head);
        } catch (...) {
          // A fault in the handler resets this stream only; the failure is logged below.
          conn->resetStream(streamId);
          throw;
        }
      },
      logPanic("an HTTP/2 stream"));
}

void Connection::submitResponse(std::int32_t streamId, Response response, bool headOnly) {
  if (closed_) {
    return;
  }
  const auto it = exchanges_.find(streamId);
  if (it == exchanges_.end()) {
    return;  // reset by the peer while the handler ran
  }
  Exchange& ex = *it->second;
  ex.response = std::move(response);
  Response& res = ex.response;
  res.set(http::field::date, httpDate());
  const bool noBody = res.result() == http::status::no_content || res.result() == http::status::not_modified;
  if (noBody) {
    res.body().clear();
    res.erase(http::field::content_length);
  } else {
    res.content_length(res.body().size());
  }

  // Header names go out in lower case (RFC 9113 8.2.1).
  ex.headerStore.clear();
  ex.headerStore.reserve(2 * static_cast<std::size_t>(std::distance(res.begin(), res.end())) + 1);
  ex.headerStore.push_back(std::to_string(res.result_int()));
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (const auto& field : res) {
    if (connectionSpecific(field.name_string())) {
      continue;
    }
    std::string name(field.name_string());
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    ex.headerStore.push_back(std::move(name));
    ex.headerStore.emplace_back(field.value());
    pairs.emplace_back(ex.headerStore.size() - 2, ex.headerStore.size() - 1);
  }
  std::vector<nghttp2_nv> nva;
  nva.reserve(pairs.size() + 1);
  const auto nv = [](const std::string& name, const std::string& value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
  };
  static const std::string kStatus = ":status";
  nva.push_back(nv(kStatus, ex.headerStore[0]));
  for (const auto& [n, v] : pairs) {
    nva.push_back(nv(ex.headerStore[n], ex.headerStore[v]));
  }
  nghttp2_data_provider provider{};
  provider.read_callback = readBodyCallback;
  const bool withBody = !headOnly && !noBody && !res.body().empty();
  if (nghttp2_submit_response(session_, streamId, nva.data(), nva.size(), withBody ? &provider : nullptr) != 0) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, streamId, NGHTTP2_INTERNAL_ERROR);
  }
  wakeWriter();
}

ssize_t Connection::readBody(std::int32_t streamId, std::uint8_t* buf, std::size_t length, std::uint32_t* flags) {
  const auto it = exchanges_.find(streamId);
  if (it == exchanges_.end()) {
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  Exchange& ex = *it->second;
  const std::string& body = ex.response.body();
  const std::size_t n = std::min(length, body.size() - ex.sent);
  std::copy_n(body.data() + ex.sent, n, buf);
  ex.sent += n;
  if (ex.sent == body.size()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
  }
  return static_cast<ssize_t>(n);
}

asio::awaitable<void> Connection::readLoop(asio::ssl::stream<asio::ip::tcp::socket>& stream,
                                           beast::flat_buffer& buffer) {
  for (;;) {
    // Bytes read past the TLS handshake (the client preface, often) come first.
    if (buffer.size() > 0) {
      const auto data = buffer.data();
      const ssize_t used = nghttp2_session_mem_recv(session_, static_cast<const std::uint8_t*>(data.data()), data.size());
      buffer.consume(buffer.size());
      if (used < 0) {
        break;  // not HTTP/2 (bad preface) or a fatal session error
      }
      wakeWriter();
      if (nghttp2_session_want_read(session_) == 0) {
        break;
      }
    }
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(64 << 10), kUse);
    if (ec) {
      break;
    }
    buffer.commit(n);
  }
  closed_ = true;
  wakeWriter();
}

asio::awaitable<void> Connection::writeLoop(asio::ssl::stream<asio::ip::tcp::socket>& stream) {
  std::string out;
  for (;;) {
    out.clear();
    for (;;) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) {
        break;
      }
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      if (out.size() >= (256 << 10)) {
        break;
      }
    }
    if (!out.empty()) {
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(out), kUse);
      (void)n;
      if (ec) {
        break;
      }
      continue;
    }
    if (closed_ || (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0)) {
      break;
    }
    wake_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_.async_wait(kUse);
  }
  closed_ = true;
  // Ends the read side too, so that the session's two loops finish together.
  boost::system::error_code ignored;
  stream.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> Connection::run(asio::ssl::stream<asio::ip::tcp::socket>& stream, beast::flat_buffer& buffer) {
  co_await (readLoop(stream, buffer) && writeLoop(stream));
}

}  // namespace

asio::awaitable<void> serveHTTP2(asio::ssl::stream<asio::ip::tcp::socket>& stream, beast::flat_buffer& buffer,
                                 const Server& server) {
  auto connection = std::make_shared<Connection>(co_await asio::this_coro::executor, server);
  if (!connection->start()) {
    base::Log("http2: cannot start a session");
    co_return;
  }
  co_await connection->run(stream, buffer);
}

}  // namespace printagent
