/*
 * Tests one-shot and repeating timers that hold no clock: the caller passes the current time to
 * set() and take_due(), so the cases are plain arithmetic in milliseconds.
 */
#include "hook/timer_set.h"

#include <gtest/gtest.h>

namespace ql::engine::hook {
namespace {

using Ids = std::vector<uint32_t>;

TEST(TimerSet, OneShotAndRepeatingTimers) {
  TimerSet t;
  EXPECT_FALSE(t.next_deadline());
  t.set(1, 1000, 5000, true);
  t.set(3, 1000, 250, false);
  // 1000 + 250 comes before 1000 + 5000. A timer is due at its deadline, not after it.
  EXPECT_EQ(t.next_deadline(), 1250u);
  EXPECT_EQ(t.take_due(1249), Ids{});
  EXPECT_EQ(t.take_due(1250), Ids{3});
  EXPECT_FALSE(t.armed(3));
  EXPECT_EQ(t.next_deadline(), 6000u);
  EXPECT_EQ(t.take_due(6000), Ids{1});
  EXPECT_TRUE(t.armed(1));
  EXPECT_EQ(t.next_deadline(), 11000u);
}

TEST(TimerSet, SettingAgainRestartsAndKillDisarms) {
  TimerSet t;
  t.set(3, 0, 250, false);
  // Replaces the first deadline: 250 moves to 200 + 250 = 450.
  t.set(3, 200, 250, false);  // a second notification within 250 ms
  EXPECT_EQ(t.take_due(250), Ids{});
  EXPECT_EQ(t.take_due(450), Ids{3});
  EXPECT_EQ(t.take_due(10'000), Ids{});
  t.set(5, 0, 10, true);
  t.kill(5);
  EXPECT_FALSE(t.armed(5));
  EXPECT_FALSE(t.next_deadline());
}

TEST(TimerSet, DueTimersComeEarliestFirstAndALateLoopFiresOnce) {
  TimerSet t;
  t.set(2, 0, 500, false);
  t.set(4, 0, 15, false);
  t.set(1, 0, 100, true);
  // Sorted by deadline, 15, 100 and 500, not by id or by order of setting.
  EXPECT_EQ(t.take_due(1000), (Ids{4, 1, 2}));
  EXPECT_EQ(t.next_deadline(), 1100u);  // not 200: missed periods are skipped
}

}  // namespace
}  // namespace ql::engine::hook
