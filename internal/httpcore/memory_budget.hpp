#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace httpcore {

/// Memory shared by the requests in flight: each holds a part of it (a Reservation) for its body
/// and what its handler makes of it, and a request whose part does not fit is turned away rather
/// than read. Reservations are taken and given back from any thread.
class MemoryBudget : public std::enable_shared_from_this<MemoryBudget> {
 public:
  /// The part of the budget one request holds, given back when it goes (or by release). An empty
  /// one (default, or of no budget) holds nothing; without a budget every growth fits.
  class Reservation {
   public:
    Reservation() = default;
    explicit Reservation(std::shared_ptr<MemoryBudget> budget) : budget_(std::move(budget)) {}
    ~Reservation() { release(); }
    Reservation(Reservation&& other) noexcept
        : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}
    Reservation& operator=(Reservation&& other) noexcept {
      if (this != &other) {
        release();
        budget_ = std::move(other.budget_);
        bytes_ = std::exchange(other.bytes_, 0);
      }
      return *this;
    }
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;

    /// Holds at least `bytes` from now on, taking the difference from the budget; false (and
    /// nothing taken) when the difference does not fit. Never shrinks.
    bool growTo(std::uint64_t bytes);
    /// Gives everything held back.
    void release() noexcept;
    [[nodiscard]] std::uint64_t bytes() const noexcept { return bytes_; }

   private:
    std::shared_ptr<MemoryBudget> budget_;
    std::uint64_t bytes_ = 0;
  };

  explicit MemoryBudget(std::uint64_t capacity) : capacity_(capacity) {}

  /// An empty reservation against this budget; the budget lives as long as any of them.
  Reservation reservation() { return Reservation(shared_from_this()); }

  [[nodiscard]] std::uint64_t capacity() const noexcept { return capacity_; }
  /// What the reservations hold now.
  [[nodiscard]] std::uint64_t used() const noexcept { return used_.load(std::memory_order_relaxed); }

 private:
  bool take(std::uint64_t bytes) noexcept;
  void give(std::uint64_t bytes) noexcept { used_.fetch_sub(bytes, std::memory_order_relaxed); }

  const std::uint64_t capacity_;
  std::atomic<std::uint64_t> used_{0};
};

/// What `bytes` of a request body cost in the budget when each byte holds `cost`, saturated
/// rather than wrapped for a length no budget holds.
std::uint64_t bodyCharge(std::uint64_t bytes, std::uint32_t cost) noexcept;

}  // namespace httpcore
