#pragma once

#include "httpcore/message.hpp"

#include <cstdint>
#include <functional>

namespace httpcore {

/// Largest request body read by default; a larger one is answered by Policy::tooLarge.
inline constexpr std::uint64_t kBodyLimit = 64ULL << 20;
/// Largest request header block read by default; a larger one is answered 431 (HTTP/1.1) or
/// refused (HTTP/2).
inline constexpr std::uint32_t kHeaderLimit = 64U << 10;

/// The sizes a connection accepts.
struct Limits {
  std::uint64_t body = kBodyLimit;
  std::uint32_t header = kHeaderLimit;
};

/// What the owner of the handler decides about requests the handler never sees.
struct Policy {
  Limits limits;
  /// The answer to a request whose body is larger than limits.body, given its head (the body
  /// is not read). Without one the answer is a plain-text 413. The session finishes the answer
  /// and then closes the connection (HTTP/1.1) or ends the stream (HTTP/2).
  std::function<Response(const Request& head)> tooLarge;
};

/// A handler with its policy: everything a connection needs besides its stream.
struct Service {
  Handler handler;
  Policy policy;
};

}  // namespace httpcore
