#pragma once

#include "base/worker_pool.hpp"
#include "httpcore/message.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/optional/optional.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace httpcore {

/// Appends bytes of a request body as they arrive. Room grows with what arrived (makeRoom): an
/// announced length alone reserves nothing.
void appendArrived(std::string& body, std::string_view bytes, std::optional<std::uint64_t> announced);

/// Gives a request body room for `needed` bytes in all, as their arrival would: the room at
/// least doubles (so a long body is copied a few times at most) and never passes the announced
/// length when there is one.
void makeRoom(std::string& body, std::size_t needed, std::optional<std::uint64_t> announced);

/// makeRoom for a thread other than the one the bytes arrive on: a room that the announced
/// length says will be filled has its pages touched too.
void makeRoomAhead(std::string& body, std::size_t needed, std::optional<std::uint64_t> announced);

/// makeRoomAhead on one of the workers, the caller resuming on its own executor.
boost::asio::awaitable<void> makeRoomOn(base::WorkerPool& workers, std::string& body, std::size_t needed,
                                        std::optional<std::uint64_t> announced);

/// A body of this size or more grows on a worker thread, when the service has one, before the
/// bytes that need the room are taken: the copy into its new room (32 MiB for a body of that
/// size) would hold the io thread for tens of milliseconds.
constexpr std::size_t kGrowOnWorker = 1 << 20;

/// Whether giving the body room for `needed` bytes is a step for a worker (kGrowOnWorker).
inline bool growsOnWorker(const std::string& body, std::size_t needed) {
  return body.size() >= kGrowOnWorker && needed > body.capacity();
}

/// A request body read into a string, like http::string_body, except that the reader does not
/// reserve the announced Content-Length ahead of the bytes (appendArrived), and that a body given
/// a stream once its head was read gives its bytes to the stream instead.
struct ArrivingBody {
  using value_type = BodyText;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>& /*head*/, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
      if (length) {
        announced_ = *length;
      }
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      std::size_t n = 0;
      for (const auto b : boost::beast::buffers_range_ref(buffers)) {
        const std::string_view bytes(static_cast<const char*>(b.data()), b.size());
        if (body_.stream) {
          body_.take(bytes);
        } else {
          appendArrived(body_, bytes, announced_);
        }
        n += b.size();
      }
      ec = {};
      return n;
    }

    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
    std::optional<std::uint64_t> announced_;
  };
};

}  // namespace httpcore
