/*
 * Growth and release share one atomic counter without a lock; a growing reservation raises its own
 * count only once the budget has accepted the difference, so a refusal changes neither.
 */
#include "httpcore/memory_budget.hpp"

#include <limits>

namespace httpcore {

bool MemoryBudget::Reservation::growTo(std::uint64_t bytes) {
  if (bytes <= bytes_) {
    return true;
  }
  if (budget_ && !budget_->take(bytes - bytes_)) {
    return false;
  }
  bytes_ = bytes;
  return true;
}

void MemoryBudget::Reservation::release() noexcept {
  if (budget_ && bytes_ > 0) {
    budget_->give(bytes_);
  }
  bytes_ = 0;
}

bool MemoryBudget::take(std::uint64_t bytes) noexcept {
  std::uint64_t used = used_.load(std::memory_order_relaxed);
  do {
    // Subtracting from the capacity avoids a sum that could wrap, and the first test keeps that
    // subtraction from going below zero. A failed exchange reloads `used`, so the fit is judged
    // again.
    if (bytes > capacity_ || used > capacity_ - bytes) {
      return false;
    }
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

std::uint64_t bodyCharge(std::uint64_t bytes, std::uint32_t cost) noexcept {
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  return cost != 0 && bytes > kMost / cost ? kMost : bytes * cost;
}

}  // namespace httpcore
