#pragma once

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

/// Appends bytes of a request body as they arrive. Room grows with what arrived (doubling, so
/// a long body is copied a few times at most), never past the announced length when there is
/// one: an announced length alone reserves nothing.
void appendArrived(std::string& body, std::string_view bytes, std::optional<std::uint64_t> announced);

/// A request body read into a string, like http::string_body, except that the reader does not
/// reserve the announced Content-Length ahead of the bytes (appendArrived).
struct ArrivingBody {
  using value_type = std::string;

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
        appendArrived(body_, {static_cast<const char*>(b.data()), b.size()}, announced_);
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
