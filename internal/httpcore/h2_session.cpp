#include "httpcore/h2_session.hpp"

#include "base/log.hpp"
#include "base/memory.hpp"
#include "httpcore/listener.hpp"
#include "httpcore/memory_budget.hpp"
#include "httpcore/request_body.hpp"
#include "httpcore/response.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/string.hpp>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

namespace httpcore::detail {
namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr std::int32_t kWindowSize = 1 << 20;
// What one write takes at the most.
constexpr std::size_t kOutputChunk = 256 << 10;
// nghttp2's own flood limits, set here rather than left to the installed version: queued
// SETTINGS and PING acknowledgements, SETTINGS entries per frame, CONTINUATION frames per header
// block, and streams the peer may reset (a burst, then so many a second) before the connection
// is torn down (CVE-2023-44487).
constexpr std::size_t kMaxOutboundAcks = 1000;
constexpr std::size_t kMaxSettingsEntries = 32;
constexpr std::size_t kMaxContinuations = 8;
constexpr std::uint64_t kStreamResetBurst = 1000;
constexpr std::uint64_t kStreamResetRate = 33;
// nghttp2 blocks at least this large (its output buffer: a frame of 16 KiB) hold whole pages
// that an idle connection gives back.
constexpr std::size_t kPagesWorthReleasing = 8 << 10;
// How long a connection at rest keeps its output buffer's pages before giving them back. A busy
// peer's next requests come well within it; giving the pages back at every pause between them
// and touching them again would cost more than the answers (a system call, page faults, and the
// TLB flushes it makes the process's other io threads take).
constexpr std::chrono::milliseconds kRestDelay(250);

using Clock = std::chrono::steady_clock;

// One request/response exchange on a stream.
struct Exchange {
  Request request;
  std::size_t headerBytes = 0;
  bool rejected = false;  // answered early (oversized, over the budget), the rest of the request is dropped
  std::optional<std::uint64_t> announced;  // the request's content-length
  MemoryBudget::Reservation held;          // the body's part of the memory budget
  bool dispatched = false;
  bool handlerDone = false;
  bool responding = false;  // an answer was submitted and has not all gone out
  Clock::time_point progress = Clock::now();  // the latest bytes of the request
  Response response;
  std::string headerText;  // the header block's names and values, alive while nghttp2 sends them
  std::size_t sent = 0;
};

// Headers that belong to one HTTP/1.1 connection and must not appear in HTTP/2 (RFC 9113 8.2.2).
// Each has a name in Beast's enumeration, which a field set by text gets too.
bool connectionSpecific(http::field name) {
  switch (name) {
    case http::field::connection:
    case http::field::keep_alive:
    case http::field::proxy_connection:
    case http::field::transfer_encoding:
    case http::field::upgrade:
      return true;
    default:
      return false;
  }
}

}  // namespace

/// One HTTP/2 connection's session and open exchanges, shared by H2Connection and the tasks
/// answering its requests.
class H2State : public std::enable_shared_from_this<H2State> {
 public:
  H2State(const asio::any_io_executor& executor, const Service& service)
      : executor_(executor),
        service_(service),
        timeouts_(service.policy.timeouts),
        wake_(executor, asio::steady_timer::time_point::max()),
        deadline_(executor, std::min({timeouts_.bodyStall, timeouts_.writeStall, timeouts_.h2Idle})) {}

  ~H2State() {
    if (session_ != nullptr) {
      nghttp2_session_del(session_);
    }
  }

  H2State(const H2State&) = delete;
  H2State& operator=(const H2State&) = delete;

  bool start();
  bool receive(asio::const_buffer bytes);
  [[nodiscard]] bool needsRoom(std::size_t coming) const;
  asio::awaitable<void> makeRoom(std::size_t coming);
  [[nodiscard]] bool atRest() const { return exchanges_.empty() && orphans_ == 0; }
  [[nodiscard]] bool resting() const {
    return pagesTouched_ && atRest() && !writing_ && nghttp2_session_want_write(session_) == 0;
  }
  // The output buffer's pages go back once the connection has rested for kRestDelay (onDeadline).
  void rest() {
    if (resting()) {
      restAt_ = Clock::now() + kRestDelay;
      deadline_.by(restAt_);
    }
  }
  // At the deadline: gives the pages back when the connection has rested since rest() asked, or
  // says when to look again. One that is busy again asks anew at its next rest.
  void releaseRested(Clock::time_point now, Clock::time_point& next) {
    if (restAt_ == Clock::time_point::max()) {
      return;
    }
    if (!resting()) {
      restAt_ = Clock::time_point::max();
    } else if (now < restAt_) {
      next = std::min(next, restAt_);
    } else {
      // Nothing is on its way out: what the output buffer holds is dead until the next frame.
      for (const auto& [block, size] : largeBlocks_) {
        base::releasePages(block, size);
      }
      pagesTouched_ = false;
      restAt_ = Clock::time_point::max();
    }
  }

  // nghttp2's allocations (the session's allocator): blocks that span whole pages are noted,
  // so that an idle connection can give those pages back.
  void* noted(void* block, std::size_t size) {
    if (block != nullptr && size >= kPagesWorthReleasing) {
      largeBlocks_.emplace_back(block, size);
      pagesTouched_ = true;  // memory used before may be in memory
    }
    return block;
  }
  void forget(void* block) {
    std::erase_if(largeBlocks_, [block](const auto& noted) { return noted.first == block; });
  }
  // Frames that nghttp2 made in a noted block and that reach past its first page boundary have
  // touched pages that rest() gives back; frames short of it (most: answers to small requests,
  // SETTINGS, PING) have not, and then rest() makes no system call.
  void noteOutput(const std::uint8_t* data, std::size_t size) {
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    for (const auto& [block, blockSize] : largeBlocks_) {
      const auto begin = reinterpret_cast<std::uintptr_t>(block);
      const std::uintptr_t firstBoundary = (begin + base::pageSize() - 1) & ~(base::pageSize() - 1);
      if (start >= begin && start < begin + blockSize && start + size > firstBoundary) {
        pagesTouched_ = true;
      }
    }
  }
  void takeOutput(std::string& out);
  [[nodiscard]] bool finished() const {
    return closed_ || (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0);
  }
  void close() {
    closed_ = true;
    wakeWriter();
    deadline_.stop();
  }
  asio::awaitable<void> waitForOutput() {
    wake_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  void writing(bool busy) {
    if (busy && !writing_) {
      lastWrite_ = Clock::now();
      deadline_.by(lastWrite_ + timeouts_.writeStall);
    }
    writing_ = busy;
  }
  void wroteSome() { lastWrite_ = Clock::now(); }
  void watch(std::function<void()> cut) {
    lastActivity_ = Clock::now();
    deadline_.at(lastActivity_ + timeouts_.h2Idle);
    deadline_.watch([this, cut = std::move(cut)] {
      if (onDeadline()) {
        cut();
        close();
      }
    });
  }

  // Callback bodies.
  int onBeginHeaders(const nghttp2_frame* frame);
  int onHeader(const nghttp2_frame* frame, std::string_view name, std::string_view value);
  int onDataChunk(std::int32_t streamId, const std::uint8_t* data, std::size_t len);
  int onFrameRecv(const nghttp2_frame* frame);
  int onStreamClose(std::int32_t streamId);
  ssize_t readBody(std::int32_t streamId, std::uint8_t* buf, std::size_t length, std::uint32_t* flags);

 private:
  void dispatch(std::int32_t streamId);
  // A request's handler has ended, whether its stream is still open or not.
  void handlerEnded(std::int32_t streamId);
  // Applies the time-outs that have passed and sets the next deadline; true when the connection
  // is to be cut.
  bool onDeadline();
  void submitResponse(std::int32_t streamId, Response response, const Request& request);
  // Answers a request in the handler's stead before its body has all come; the rest of the body
  // is dropped and its part of the budget given back.
  void turnAway(std::int32_t streamId, Exchange& ex, Response answer);
  // The body's part of the memory budget when it has `bytes`.
  [[nodiscard]] std::uint64_t charge(std::uint64_t bytes) const {
    return bodyCharge(bytes, service_.policy.bodyCost);
  }
  void wakeWriter() { wake_.cancel(); }
  // Ends a stream whose handler failed, if it is still open.
  void resetStream(std::int32_t streamId) {
    if (!closed_ && exchanges_.count(streamId) != 0) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, streamId, NGHTTP2_INTERNAL_ERROR);
      wakeWriter();
    }
  }

  asio::any_io_executor executor_;
  const Service& service_;
  const Timeouts& timeouts_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<Exchange>> exchanges_;
  // Handlers still running after their stream closed: they count against the stream limit.
  std::size_t orphans_ = 0;
  std::size_t responding_ = 0;  // exchanges whose answer has not all gone out
  asio::steady_timer wake_;
  Deadline deadline_;
  Clock::time_point lastActivity_ = Clock::now();  // the latest stream opened or closed
  Clock::time_point lastWrite_ = Clock::now();     // the latest bytes that went out
  bool writing_ = false;
  bool goingAway_ = false;
  bool closed_ = false;
  std::vector<std::pair<void*, std::size_t>> largeBlocks_;
  bool pagesTouched_ = true;  // a fresh block's pages may all be in memory
  Clock::time_point restAt_ = Clock::time_point::max();  // when a rest gives the pages back
};

namespace {

H2State* self(void* userData) { return static_cast<H2State*>(userData); }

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

void* allocate(std::size_t size, void* userData) { return self(userData)->noted(std::malloc(size), size); }

void* allocateZeroed(std::size_t count, std::size_t size, void* userData) {
  return self(userData)->noted(std::calloc(count, size), count * size);
}

void* reallocate(void* block, std::size_t size, void* userData) {
  self(userData)->forget(block);
  if (block == nullptr && size >= kPagesWorthReleasing) {
    // A new block of whole pages starts on a page: at rest it then keeps one partial page, its
    // last, rather than one at each end.
    const std::size_t page = base::pageSize();
    return self(userData)->noted(std::aligned_alloc(page, (size + page - 1) / page * page), size);
  }
  return self(userData)->noted(std::realloc(block, size), size);
}

void release(void* block, void* userData) {
  self(userData)->forget(block);
  std::free(block);
}

ssize_t readBodyCallback(nghttp2_session*, std::int32_t streamId, std::uint8_t* buf, std::size_t length,
                         std::uint32_t* dataFlags, nghttp2_data_source*, void* userData) {
  return self(userData)->readBody(streamId, buf, length, dataFlags);
}

}  // namespace

bool H2State::start() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) {
    return false;
  }
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, onBeginHeadersCallback);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeaderCallback);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, onDataChunkRecvCallback);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrameRecvCallback);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onStreamCloseCallback);
  nghttp2_option* options = nullptr;
  if (nghttp2_option_new(&options) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return false;
  }
  nghttp2_option_set_max_outbound_ack(options, kMaxOutboundAcks);
  nghttp2_option_set_max_settings(options, kMaxSettingsEntries);
  nghttp2_option_set_max_continuations(options, kMaxContinuations);
  nghttp2_option_set_stream_reset_rate_limit(options, kStreamResetBurst, kStreamResetRate);
  nghttp2_mem allocator{.mem_user_data = this,
                        .malloc = allocate,
                        .free = release,
                        .calloc = allocateZeroed,
                        .realloc = reallocate};
  const int rv = nghttp2_session_server_new3(&session_, callbacks, this, options, &allocator);
  nghttp2_option_del(options);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) {
    session_ = nullptr;
    return false;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, service_.policy.limits.streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kWindowSize)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, service_.policy.limits.header},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) {
    return false;
  }
  // A larger connection window lets big request bodies arrive without stalls.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kWindowSize);
  return true;
}

bool H2State::receive(asio::const_buffer bytes) {
  const ssize_t used = nghttp2_session_mem_recv(session_, static_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (used < 0) {
    return false;  // not HTTP/2 (bad preface) or a fatal session error
  }
  wakeWriter();
  return nghttp2_session_want_read(session_) != 0;
}

namespace {

// A body still arriving: one that may take more bytes.
bool arriving(const Exchange& ex) { return !ex.dispatched && !ex.rejected; }

// The room a body still arriving needs for `coming` more bytes of the connection: no more than
// its announced length, since the bytes are not all its own.
std::size_t roomFor(const Exchange& ex, std::size_t coming) {
  const std::uint64_t needed = ex.request.body().size() + coming;
  return static_cast<std::size_t>(ex.announced ? std::min(needed, *ex.announced) : needed);
}

}  // namespace

bool H2State::needsRoom(std::size_t coming) const {
  if (service_.workers == nullptr) {
    return false;
  }
  return std::any_of(exchanges_.begin(), exchanges_.end(), [coming](const auto& entry) {
    const Exchange& ex = *entry.second;
    return arriving(ex) && growsOnWorker(ex.request.body(), roomFor(ex, coming));
  });
}

asio::awaitable<void> H2State::makeRoom(std::size_t coming) {
  struct Growing {
    std::int32_t streamId;
    std::string body;
    std::size_t needed;
    std::optional<std::uint64_t> announced;
  };
  // The bodies leave their exchanges while they grow: a stream may close meanwhile.
  std::vector<Growing> growing;
  for (auto& [streamId, ex] : exchanges_) {
    const std::size_t needed = roomFor(*ex, coming);
    if (arriving(*ex) && growsOnWorker(ex->request.body(), needed)) {
      growing.push_back(Growing{streamId, std::move(ex->request.body()), needed, ex->announced});
    }
  }
  auto grow = [&growing] {
    for (Growing& g : growing) {
      makeRoomAhead(g.body, g.needed, g.announced);
    }
  };
  co_await service_.workers->run(grow);
  for (Growing& g : growing) {
    if (const auto it = exchanges_.find(g.streamId); it != exchanges_.end() && arriving(*it->second)) {
      it->second->request.body() = std::move(g.body);
    }
  }
}

void H2State::takeOutput(std::string& out) {
  for (;;) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n <= 0) {
      return;
    }
    noteOutput(data, static_cast<std::size_t>(n));
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    if (out.size() >= kOutputChunk) {
      return;
    }
  }
}

int H2State::onBeginHeaders(const nghttp2_frame* frame) {
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    // Handlers of streams the peer reset still run: they take a place each until they end.
    if (exchanges_.size() + orphans_ >= service_.policy.limits.streams) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
      wakeWriter();
      return 0;
    }
    auto exchange = std::make_unique<Exchange>();
    exchange->request.version(20);
    exchange->held = MemoryBudget::Reservation(service_.policy.budget);
    deadline_.by(exchange->progress + timeouts_.bodyStall);
    exchanges_[frame->hd.stream_id] = std::move(exchange);
  }
  return 0;
}

int H2State::onHeader(const nghttp2_frame* frame, std::string_view name, std::string_view value) {
  const auto it = exchanges_.find(frame->hd.stream_id);
  if (it == exchanges_.end()) {
    return 0;  // trailers or a stream already gone
  }
  Exchange& ex = *it->second;
  ex.progress = Clock::now();
  ex.headerBytes += name.size() + value.size() + 32;
  if (ex.headerBytes > service_.policy.limits.header) {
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
    // nghttp2 checks that the DATA frames add up to it (RFC 9113 8.1.1).
    std::uint64_t length = 0;
    if (name == "content-length" &&
        std::from_chars(value.data(), value.data() + value.size(), length).ptr == value.data() + value.size()) {
      ex.announced = length;
    }
  }
  return 0;
}

int H2State::onDataChunk(std::int32_t streamId, const std::uint8_t* data, std::size_t len) {
  const auto it = exchanges_.find(streamId);
  if (it == exchanges_.end()) {
    return 0;
  }
  Exchange& ex = *it->second;
  if (ex.rejected) {
    return 0;
  }
  ex.progress = Clock::now();
  const std::uint64_t size = ex.request.body().arrived() + len;
  if (size > service_.policy.limits.body) {
    turnAway(streamId, ex, tooLargeAnswer(service_.policy, ex.request));
    return 0;
  }
  // Without a content-length the body takes its part of the budget as it comes.
  if (!ex.held.growTo(charge(size))) {
    turnAway(streamId, ex, busyAnswer(service_.policy, ex.request));
    return 0;
  }
  const std::string_view bytes(reinterpret_cast<const char*>(data), len);
  if (ex.request.body().stream) {
    ex.request.body().take(bytes);
  } else {
    appendArrived(ex.request.body(), bytes, ex.announced);
  }
  return 0;
}

int H2State::onFrameRecv(const nghttp2_frame* frame) {
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
    // A body is coming: its announced length takes its part of the budget before a byte of it
    // is kept, or the request is answered at once.
    const auto it = exchanges_.find(frame->hd.stream_id);
    if (it != exchanges_.end() && it->second->announced && !it->second->held.growTo(charge(*it->second->announced))) {
      turnAway(frame->hd.stream_id, *it->second, busyAnswer(service_.policy, it->second->request));
    } else if (it != exchanges_.end() && service_.bodyStream) {
      it->second->request.body().stream = service_.bodyStream(it->second->request);
    }
  }
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    dispatch(frame->hd.stream_id);
  }
  return 0;
}

int H2State::onStreamClose(std::int32_t streamId) {
  const auto it = exchanges_.find(streamId);
  if (it == exchanges_.end()) {
    return 0;
  }
  const Exchange& ex = *it->second;
  if (ex.dispatched && !ex.handlerDone) {
    ++orphans_;
  }
  if (ex.responding) {
    --responding_;
  }
  exchanges_.erase(it);
  if (exchanges_.empty()) {
    lastActivity_ = Clock::now();
    deadline_.by(lastActivity_ + timeouts_.h2Idle);
  }
  return 0;
}

void H2State::handlerEnded(std::int32_t streamId) {
  const auto it = exchanges_.find(streamId);
  if (it != exchanges_.end()) {
    it->second->handlerDone = true;
  } else if (orphans_ > 0) {
    --orphans_;
    lastActivity_ = Clock::now();
    deadline_.by(lastActivity_ + timeouts_.h2Idle);
  }
}

bool H2State::onDeadline() {
  const Clock::time_point now = Clock::now();
  Clock::time_point next = Clock::time_point::max();
  if (responding_ > 0 || writing_) {
    if (now - lastWrite_ >= timeouts_.writeStall) {
      return true;
    }
    next = std::min(next, lastWrite_ + timeouts_.writeStall);
  }
  for (auto& [streamId, ex] : exchanges_) {
    if (ex->dispatched || ex->rejected) {
      continue;
    }
    if (now - ex->progress >= timeouts_.bodyStall) {
      // The request stopped coming: its stream ends, the connection goes on.
      ex->rejected = true;
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, streamId, NGHTTP2_CANCEL);
      wakeWriter();
    } else {
      next = std::min(next, ex->progress + timeouts_.bodyStall);
    }
  }
  if (exchanges_.empty() && orphans_ == 0 && !goingAway_) {
    if (now - lastActivity_ >= timeouts_.h2Idle) {
      // RFC 9113 6.8: a graceful end; the connection closes once the GOAWAY has gone out.
      goingAway_ = true;
      nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
      wakeWriter();
    } else {
      next = std::min(next, lastActivity_ + timeouts_.h2Idle);
    }
  }
  releaseRested(now, next);
  deadline_.at(next);
  return false;
}

void H2State::dispatch(std::int32_t streamId) {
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
  ex.request.content_length(ex.request.body().arrived());
  // Each request runs on a task of its own; the connection's state outlives it through the
  // shared pointer, and an answer for a stream that has gone meanwhile is dropped.
  // The request's part of the budget goes with it, and is given back when the handler ends.
  asio::co_spawn(
      executor_,
      [state = shared_from_this(), streamId, request = std::move(ex.request),
       held = std::move(ex.held)]() mutable -> asio::awaitable<void> {
        try {
          GatePass pass(state->service_.gate);
          Response response;
          if (pass.admitted()) {
            response = co_await state->service_.handler(request);
            if (!pass.answered()) {
              response.keep_alive(false);
            }
          } else {
            response = plainAnswer(http::status::service_unavailable, request.version());
          }
          held.release();
          state->handlerEnded(streamId);
          state->submitResponse(streamId, std::move(response), request);
        } catch (...) {
          // A fault in the handler resets this stream only; the failure is logged below.
          held.release();
          state->handlerEnded(streamId);
          state->resetStream(streamId);
          throw;
        }
      },
      logPanic("an HTTP/2 stream"));
}

void H2State::turnAway(std::int32_t streamId, Exchange& ex, Response answer) {
  ex.rejected = true;
  std::string().swap(ex.request.body());
  ex.request.body().stream.reset();
  ex.held.release();
  submitResponse(streamId, std::move(answer), ex.request);
}

void H2State::submitResponse(std::int32_t streamId, Response response, const Request& request) {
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
  finishResponse(res, request);

  // Header names go out in lower case (RFC 9113 8.2.1). The texts are laid out in one string
  // whose room is reserved first, so the views nghttp2 is given stay where they are.
  const std::string status = std::to_string(res.result_int());
  std::size_t textSize = status.size();
  std::size_t count = 1;
  for (const auto& field : res) {
    textSize += field.name_string().size() + field.value().size();
    ++count;
  }
  std::string& text = ex.headerText;
  text.clear();
  text.reserve(textSize);
  std::vector<nghttp2_nv> nva;
  nva.reserve(count);
  const auto add = [&text](std::string_view s, bool lower) {
    const std::size_t at = text.size();
    text.append(s);
    if (lower) {
      for (std::size_t i = at; i < text.size(); ++i) {
        if (text[i] >= 'A' && text[i] <= 'Z') {
          text[i] = static_cast<char>(text[i] - 'A' + 'a');
        }
      }
    }
    return reinterpret_cast<std::uint8_t*>(text.data() + at);
  };
  const auto nv = [](std::uint8_t* name, std::size_t nameSize, std::uint8_t* value, std::size_t valueSize) {
    return nghttp2_nv{name, value, nameSize, valueSize, NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
  };
  static constexpr std::string_view kStatus = ":status";
  auto* statusName = reinterpret_cast<std::uint8_t*>(const_cast<char*>(kStatus.data()));
  nva.push_back(nv(statusName, kStatus.size(), add(status, false), status.size()));
  for (const auto& field : res) {
    if (connectionSpecific(field.name())) {
      continue;
    }
    std::uint8_t* name = add(field.name_string(), true);
    std::uint8_t* value = add(field.value(), false);
    nva.push_back(nv(name, field.name_string().size(), value, field.value().size()));
  }
  nghttp2_data_provider provider{};
  provider.read_callback = readBodyCallback;
  // Once finished, the body is what goes out: none for HEAD, 204 and 304.
  const bool withBody = !res.body().empty();
  if (nghttp2_submit_response(session_, streamId, nva.data(), nva.size(), withBody ? &provider : nullptr) != 0) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, streamId, NGHTTP2_INTERNAL_ERROR);
  } else if (!ex.responding) {
    // From now on the answer must keep going out.
    ex.responding = true;
    if (responding_++ == 0 && !writing_) {
      lastWrite_ = Clock::now();
    }
    deadline_.by(Clock::now() + timeouts_.writeStall);
  }
  wakeWriter();
}

ssize_t H2State::readBody(std::int32_t streamId, std::uint8_t* buf, std::size_t length, std::uint32_t* flags) {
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

H2Connection::H2Connection(const asio::any_io_executor& executor, const Service& service)
    : state_(std::make_shared<H2State>(executor, service)) {}

H2Connection::~H2Connection() = default;

bool H2Connection::start() {
  if (!state_->start()) {
    base::Log("http2: cannot start a session");
    return false;
  }
  return true;
}

bool H2Connection::receive(asio::const_buffer bytes) { return state_->receive(bytes); }

bool H2Connection::needsRoom(std::size_t coming) const { return state_->needsRoom(coming); }

asio::awaitable<void> H2Connection::makeRoom(std::size_t coming) { return state_->makeRoom(coming); }

bool H2Connection::atRest() const { return state_->atRest(); }

void H2Connection::rest() { state_->rest(); }

void H2Connection::takeOutput(std::string& out) { state_->takeOutput(out); }

bool H2Connection::finished() const { return state_->finished(); }

void H2Connection::close() { state_->close(); }

asio::awaitable<void> H2Connection::waitForOutput() { return state_->waitForOutput(); }

void H2Connection::writing(bool busy) { state_->writing(busy); }

void H2Connection::wroteSome() { state_->wroteSome(); }

void H2Connection::watch(std::function<void()> cut) { state_->watch(std::move(cut)); }

}  // namespace httpcore::detail
