#pragma once

#include "base/worker_pool.hpp"
#include "httpcore/memory_budget.hpp"
#include "httpcore/message.hpp"
#include "httpcore/request_gate.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace httpcore {

/// Largest request body read by default; a larger one is answered by Policy::tooLarge.
inline constexpr std::uint64_t kBodyLimit = 64ULL << 20;
/// Largest request header block read by default; a larger one is answered 431 (HTTP/1.1) or
/// refused (HTTP/2).
inline constexpr std::uint32_t kHeaderLimit = 64U << 10;
/// The memory that the bodies of requests in flight share by default (Policy::budget).
inline constexpr std::uint64_t kMemoryBudget = 256ULL << 20;

/// The sizes a connection accepts, and how many connections and streams a server serves at once.
struct Limits {
  std::uint64_t body = kBodyLimit;
  std::uint32_t header = kHeaderLimit;
  /// Connections served at once, from all peers. One over it is accepted and closed at once, so
  /// the listen queue never fills.
  std::size_t connections = 1024;
  /// Connections served at once from one IP address.
  std::size_t connectionsPerAddress = 256;
  /// Streams of one HTTP/2 connection open at once, handlers still running for streams the peer
  /// reset included; a stream beyond it is refused (REFUSED_STREAM).
  std::uint32_t streams = 250;
};

/// How long a connection may wait for its peer. None of them cuts an exchange that moves: the
/// progress limits start again with every byte.
struct Timeouts {
  using Duration = std::chrono::milliseconds;
  /// The TLS handshake, from the connection's start.
  Duration handshake = std::chrono::seconds(10);
  /// A request's header block, from its first byte.
  Duration header = std::chrono::seconds(30);
  /// A request body (an HTTP/2 request, headers included) that brings no byte for this long.
  Duration bodyStall = std::chrono::seconds(30);
  /// An HTTP/1.x connection without a request: before the first and between keep-alive requests.
  Duration idle = std::chrono::seconds(120);
  /// An HTTP/2 connection without an open stream or a running handler; it is then sent GOAWAY.
  Duration h2Idle = std::chrono::seconds(300);
  /// An answer that goes out to the peer no further for this long (the peer stopped reading).
  Duration writeStall = std::chrono::seconds(30);
};

/// What the owner of the handler decides about requests the handler never sees.
struct Policy {
  Limits limits;
  Timeouts timeouts;
  /// How long a server asked to stop (SIGTERM, SIGINT) lets requests in flight finish.
  std::chrono::milliseconds stopGrace = std::chrono::seconds(10);
  /// How often repeated failures that peers cause (TLS handshakes, refused connections, accept
  /// errors) are summarised in the log once the first few were logged one by one.
  std::chrono::milliseconds logSummary = std::chrono::minutes(1);
  /// The answer to a request whose body is larger than limits.body, given its head (the body
  /// is not read). Without one the answer is a plain-text 413. The session finishes the answer
  /// and then closes the connection (HTTP/1.1) or ends the stream (HTTP/2).
  std::function<Response(const Request& head)> tooLarge;
  /// The memory that the bodies of requests in flight share, with what their handlers make of
  /// them; null for no bound. A request holds its part from its head (the announced length) or,
  /// without a length, as its bytes arrive, until its handler ends. Copies of a policy share it.
  std::shared_ptr<MemoryBudget> budget = std::make_shared<MemoryBudget>(kMemoryBudget);
  /// How many bytes of the budget each byte of a body holds: the body itself and the copies its
  /// handler makes (decoded data, say).
  std::uint32_t bodyCost = 1;
  /// The answer to a request whose body does not fit the budget, given its head (the body is
  /// not read). Without one the answer is a plain-text 503 with Retry-After. The session
  /// finishes the answer and then closes the connection (HTTP/1.1) or ends the stream (HTTP/2).
  std::function<Response(const Request& head)> busy;
  /// The io threads a server serves its connections on, the calling thread among them; each
  /// connection lives on one of them from its accept to its end. 0 for one per core, up to
  /// kMostIoThreads (ioThreadCount).
  std::size_t ioThreads = 0;
};

/// A handler with its policy: everything a connection needs besides its stream.
struct Service {
  Handler handler;
  Policy policy;
  /// The gate of the server that runs the service, which every request passes (GatePass);
  /// none outside a server.
  RequestGate* gate = nullptr;
  /// Threads for steps too long for an io thread (growing a large request body); without
  /// them such steps are done where they arise.
  base::WorkerPool* workers = nullptr;
  /// Streams for the bodies of some requests, which then take the bytes as they arrive rather
  /// than the request holding them (a large body parsed as it comes); none for every body held.
  BodyStreams bodyStream;
};

}  // namespace httpcore
