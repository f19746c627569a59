/*
 * Checks the accounting from outside, by comparing the budget's use with what its reservations
 * should hold after growth, refusal, release, move and destruction. The tests run on one thread,
 * so they say nothing about concurrent growth.
 */
#include "httpcore/memory_budget.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace httpcore {
namespace {

TEST(MemoryBudget, ReservationsGrowWhileTheyFitAndGiveBackWhatTheyHeld) {
  const auto budget = std::make_shared<MemoryBudget>(100);
  std::vector<MemoryBudget::Reservation> held(3);
  for (auto& r : held) {
    r = budget->reservation();
  }
  struct Step {
    std::size_t who;
    std::optional<std::uint64_t> growTo;  // nothing: release
    // Compared for growth steps only, since a release returns nothing.
    bool fits;
    std::uint64_t used;  // the budget's use after the step
  };
  // Each step starts from what the earlier ones left, so their order matters: 40 + 60 fills the
  // budget, and releasing holder 1 leaves 40, which lets holder 2 take 60.
  const Step steps[] = {
      {0, 40, true, 40},    {1, 60, true, 100},  {2, 1, false, 100},  // full: nothing more fits
      {0, 30, true, 100},                                               // never shrinks
      {0, 41, false, 100},  {1, std::nullopt, true, 40},              // a release makes room
      {2, 60, true, 100},   {2, 60, true, 100},                         // growing to what is held takes nothing
      {0, std::nullopt, true, 60}, {2, std::nullopt, true, 0},
      {1, 101, false, 0},                                               // more than the whole budget never fits
      {1, 100, true, 100},
  };
  int n = 0;
  for (const Step& step : steps) {
    ++n;
    if (step.growTo) {
      EXPECT_EQ(held[step.who].growTo(*step.growTo), step.fits) << "step " << n;
    } else {
      held[step.who].release();
    }
    EXPECT_EQ(budget->used(), step.used) << "step " << n;
  }
}

TEST(MemoryBudget, WhatAReservationHoldsGoesBackOnEveryWayOut) {
  const auto budget = std::make_shared<MemoryBudget>(100);
  {
    MemoryBudget::Reservation r = budget->reservation();
    ASSERT_TRUE(r.growTo(30));
  }
  EXPECT_EQ(budget->used(), 0U) << "destroyed";

  MemoryBudget::Reservation moved = budget->reservation();
  ASSERT_TRUE(moved.growTo(30));
  {
    // The move zeroes the source's count, so the 30 bytes are given back once, by the taker, and
    // not again when the source is destroyed.
    const MemoryBudget::Reservation taker(std::move(moved));
    EXPECT_EQ(taker.bytes(), 30U);
    EXPECT_EQ(moved.bytes(), 0U);  // NOLINT(bugprone-use-after-move): a moved-from one holds nothing
    EXPECT_EQ(budget->used(), 30U);
  }
  EXPECT_EQ(budget->used(), 0U) << "moved, then the new holder destroyed";

  MemoryBudget::Reservation replaced = budget->reservation();
  ASSERT_TRUE(replaced.growTo(50));
  // Move assignment gives back the 50 held before it takes over the empty reservation; otherwise
  // they would stay counted with no holder.
  replaced = budget->reservation();
  EXPECT_EQ(budget->used(), 0U) << "replaced by another";

  // The budget lives as long as a reservation against it.
  std::weak_ptr<MemoryBudget> gone;
  {
    auto shortLived = std::make_shared<MemoryBudget>(10);
    gone = shortLived;
    MemoryBudget::Reservation outliving = shortLived->reservation();
    ASSERT_TRUE(outliving.growTo(10));
    // From here the reservation's pointer alone keeps the budget alive. Its destructor gives the
    // 10 bytes back before that pointer is dropped.
    shortLived.reset();
    EXPECT_FALSE(gone.expired());
  }
  EXPECT_TRUE(gone.expired());
}

TEST(MemoryBudget, WithoutABudgetEveryGrowthFits) {
  MemoryBudget::Reservation unbounded(nullptr);
  // With no budget to ask, the growth is still recorded in the reservation itself, which is why
  // the release below has something to clear.
  EXPECT_TRUE(unbounded.growTo(std::numeric_limits<std::uint64_t>::max()));
  unbounded.release();
  EXPECT_EQ(unbounded.bytes(), 0U);
}

TEST(MemoryBudget, ABodyCostsItsLengthTimesTheCostSaturated) {
  EXPECT_EQ(bodyCharge(0, 3), 0U);
  EXPECT_EQ(bodyCharge(64 << 20, 3), std::uint64_t{192} << 20);
  EXPECT_EQ(bodyCharge(std::numeric_limits<std::uint64_t>::max() / 2, 3), std::numeric_limits<std::uint64_t>::max());
  // A capacity one below the maximum makes the saturated charge too large by one. A wrapped
  // product would be 2^63 - 3, which would fit.
  const auto budget = std::make_shared<MemoryBudget>(std::numeric_limits<std::uint64_t>::max() - 1);
  EXPECT_FALSE(budget->reservation().growTo(bodyCharge(std::numeric_limits<std::uint64_t>::max() / 2, 3)));
}

}  // namespace
}  // namespace httpcore
