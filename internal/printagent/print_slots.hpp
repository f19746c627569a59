#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <utility>

namespace printagent {

/// How many print jobs run at once: each job holds a slot from before it touches a printer until
/// it is done, and a job beyond the cap is refused rather than queued. Any thread.
class PrintSlots {
 public:
  /// Print jobs at once by default.
  static constexpr std::size_t kDefault = 64;

  /// One running job's slot, given back when it goes.
  class Slot {
   public:
    explicit Slot(std::atomic<std::size_t>& running) : running_(&running) {}
    ~Slot() {
      if (running_ != nullptr) {
        running_->fetch_sub(1);
      }
    }
    Slot(Slot&& other) noexcept : running_(std::exchange(other.running_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    std::atomic<std::size_t>* running_;
  };

  explicit PrintSlots(std::size_t most = kDefault) : most_(most) {}
  PrintSlots(const PrintSlots&) = delete;
  PrintSlots& operator=(const PrintSlots&) = delete;

  /// A slot for one more job, or nothing when `most` jobs run already.
  std::optional<Slot> take();

  [[nodiscard]] std::size_t running() const { return running_.load(); }

 private:
  const std::size_t most_;
  std::atomic<std::size_t> running_{0};
};

}  // namespace printagent
