/*
 * Drives the rolling window with a fake clock, so slot changes happen at exact times and no test
 * sleeps. Sums flattens what Reduce visits, oldest first, so an expected list shows both the
 * values and how many slots are still live.
 */
#include "internal/pkg/collection/rolling_window.h"

#include <gtest/gtest.h>

#include "testing/fake_clock.h"

namespace pkg::collection {
namespace {

using std::chrono::milliseconds;

std::vector<double> Sums(const RollingWindow& w) {
  std::vector<double> out;
  w.Reduce([&](const Bucket& b) { out.push_back(b.Sum); });
  return out;
}

TEST(RollingWindowTest, SlotsAgeOut) {
  auto clock = std::make_shared<testing_support::FakeClock>();
  RollingWindow w(4, milliseconds(100), clock);
  w.Add(1);
  w.Add(2);
  EXPECT_EQ(Sums(w), (std::vector<double>{0, 0, 0, 3}));  // the current slot last
  clock->Advance(milliseconds(150));
  w.Add(5);
  // 150 ms is one whole slot, so the 3 moves back by one place and the new slot is taken to have
  // started at 100 ms.
  EXPECT_EQ(Sums(w), (std::vector<double>{0, 0, 3, 5}));
  clock->Advance(milliseconds(100));
  // Without an Add the older slot is skipped, not cleared.
  EXPECT_EQ(Sums(w), (std::vector<double>{0, 3, 5}));
  clock->Advance(milliseconds(150));
  // Now at 400 ms, three slots after the start at 100 ms, so only one of the four is live.
  EXPECT_EQ(Sums(w), (std::vector<double>{5}));
  clock->Advance(milliseconds(100));
  EXPECT_TRUE(Sums(w).empty());
  // Four slots have passed, so this Add clears the whole ring before it stores the 7.
  w.Add(7);
  EXPECT_EQ(Sums(w), (std::vector<double>{0, 0, 0, 7}));
}

TEST(RollingWindowTest, CountsAndSlotStart) {
  auto clock = std::make_shared<testing_support::FakeClock>();
  RollingWindow w(3, milliseconds(100), clock);
  clock->Advance(milliseconds(90));
  w.Add(1);  // still the first slot
  // At 110 ms a new slot is due although only 20 ms have passed since the last Add: an Add within
  // a slot does not move the slot's start.
  clock->Advance(milliseconds(20));
  w.Add(1);  // second slot, which starts at 100 ms
  clock->Advance(milliseconds(85));
  w.Add(1);  // 195 ms: still the second slot
  int64_t counts = 0;
  std::vector<int64_t> per;
  w.Reduce([&](const Bucket& b) {
    counts += b.Count;
    per.push_back(b.Count);
  });
  EXPECT_EQ(counts, 3);
  EXPECT_EQ(per, (std::vector<int64_t>{0, 1, 2}));
}

TEST(RollingWindowTest, SizeMustBePositive) { EXPECT_THROW(RollingWindow(0, milliseconds(1)), std::invalid_argument); }

}  // namespace
}  // namespace pkg::collection
