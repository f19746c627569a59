#include "printagent/print_slots.hpp"

namespace printagent {

std::optional<PrintSlots::Slot> PrintSlots::take() {
  std::size_t running = running_.load();
  do {
    if (running >= most_) {
      return std::nullopt;
    }
  } while (!running_.compare_exchange_weak(running, running + 1));
  return std::optional<Slot>(std::in_place, running_);
}

}  // namespace printagent
