#include "printagent/print_slots.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace printagent {
namespace {

TEST(PrintSlots, JobsBeyondTheCapGetNoSlotUntilARunningOneEnds) {
  PrintSlots slots(2);
  std::vector<PrintSlots::Slot> running;
  for (int i = 0; i < 2; ++i) {
    std::optional<PrintSlots::Slot> slot = slots.take();
    ASSERT_TRUE(slot.has_value());
    running.push_back(std::move(*slot));  // a moved slot is still the one slot
  }
  EXPECT_EQ(slots.running(), 2U);
  EXPECT_FALSE(slots.take().has_value());
  EXPECT_EQ(slots.running(), 2U) << "a refused job takes nothing";
  running.pop_back();
  EXPECT_EQ(slots.running(), 1U);
  {
    const std::optional<PrintSlots::Slot> again = slots.take();
    EXPECT_TRUE(again.has_value());
    EXPECT_FALSE(slots.take().has_value());
  }
  running.clear();
  EXPECT_EQ(slots.running(), 0U);
  EXPECT_FALSE(PrintSlots(0).take().has_value());
}

}  // namespace
}  // namespace printagent
