#pragma once

#include "httpcore/idle_memory.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>

namespace httpcore {

/// What a server keeps of the requests on all its connections, on every io thread: how many
/// have their handler running, whether it is stopping (no new request is taken and every
/// answer closes its connection), and the idle memory release that each answer puts off. The
/// sessions pass each request through it (GatePass) on the request's own io thread: a
/// coroutine around the handler for this cost as much as a small route.
class RequestGate {
 public:
  explicit RequestGate(IdleMemoryRelease& idle) : idle_(idle) {}

  /// No request is taken from now on, and every answer closes its connection.
  void stop() { stopping_.store(true); }
  [[nodiscard]] bool stopping() const { return stopping_.load(); }
  /// Requests whose handler runs.
  [[nodiscard]] std::size_t inFlight() const {
    std::ptrdiff_t sum = 0;
    for (const Slot& s : slots_) {
      sum += s.count.load();
    }
    return static_cast<std::size_t>(std::max<std::ptrdiff_t>(sum, 0));
  }

 private:
  friend class GatePass;

  // Every io thread counts each of its requests in and out: one counter for all of them was a
  // line of memory the threads kept taking from each other. Each thread counts in a slot of its
  // own (threads past the slots share them). A request is counted out on the thread that
  // counted it in, its connection's.
  struct alignas(64) Slot {
    std::atomic<std::ptrdiff_t> count{0};
  };
  std::atomic<std::ptrdiff_t>& slot() {
    static std::atomic<std::size_t> threads{0};
    thread_local const std::size_t mine = threads.fetch_add(1);
    return slots_[mine % slots_.size()].count;
  }

  IdleMemoryRelease& idle_;
  std::array<Slot, 8> slots_;
  alignas(64) std::atomic<bool> stopping_{false};
};

/// One request's way through a server's gate (none: every request is taken), for as long as
/// its handler runs: made before the handler, ended after it has answered or failed.
class GatePass {
 public:
  explicit GatePass(RequestGate* gate) : gate_(gate != nullptr && !gate->stopping() ? gate : nullptr) {
    admitted_ = gate == nullptr || gate_ != nullptr;
    if (gate_ != nullptr) {
      gate_->slot().fetch_add(1, std::memory_order_relaxed);
    }
  }
  ~GatePass() {
    if (gate_ != nullptr) {
      gate_->slot().fetch_sub(1, std::memory_order_relaxed);
    }
  }
  GatePass(const GatePass&) = delete;
  GatePass& operator=(const GatePass&) = delete;
  GatePass(GatePass&&) = delete;
  GatePass& operator=(GatePass&&) = delete;

  /// False when the server is stopping: the request is answered 503 without its handler.
  [[nodiscard]] bool admitted() const { return admitted_; }
  /// The handler has answered: puts the idle release off. False when the connection must close
  /// after the answer (the server began stopping meanwhile).
  bool answered() {
    if (gate_ == nullptr) {
      return true;
    }
    gate_->idle_.Touch();
    return !gate_->stopping();
  }

 private:
  RequestGate* gate_;
  bool admitted_ = true;
};

}  // namespace httpcore
