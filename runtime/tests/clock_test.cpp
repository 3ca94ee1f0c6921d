#include "runtime/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

TEST(FakeClock, AdvanceMovesMonotonicAndWallTogether) {
  ql::rt::FakeClock clock(1000);
  const auto t0 = clock.now();
  clock.advance(1500ms);
  EXPECT_EQ(clock.now() - t0, 1500ms);
  EXPECT_EQ(clock.now_unix_ms(), 2500);
  clock.set_unix_ms(10);  // wall jump backwards leaves the monotonic clock alone
  EXPECT_EQ(clock.now() - t0, 1500ms);
  EXPECT_EQ(clock.now_unix_ms(), 10);
}

TEST(FakeClock, SleepEndsOnlyWhenTimeIsAdvanced) {
  ql::rt::FakeClock clock;
  std::atomic<bool> woke{false};
  std::thread t([&] {
    clock.sleep_for(10s);
    woke = true;
  });
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(woke);
  // The sleeper reads the clock when it starts; keep moving time until it wakes.
  while (!woke) {
    clock.advance(10s);
    std::this_thread::sleep_for(1ms);
  }
  t.join();
}

// Bounded real-time wait for a condition another thread brings about.
template <class Pred>
bool soon(Pred pred) {
  for (int i = 0; i < 4000 && !pred(); ++i) std::this_thread::sleep_for(500us);
  return pred();
}

TEST(FakeClock, CountsBlockedWaitersWithTheirDeadlines) {
  ql::rt::FakeClock clock;
  EXPECT_EQ(clock.waiters(), 0u);
  std::atomic<bool> woke{false};
  const auto start = clock.now();
  std::thread t([&] {
    clock.sleep_for(1s);  // the deadline is fixed before the thread counts as waiting
    woke = true;
  });
  ASSERT_TRUE(soon([&] { return clock.waiters(start + 1s) == 1; }));
  EXPECT_EQ(clock.waiters(start + 1s + 1us), 0u);
  // One advance to the deadline is enough once the waiter is counted.
  clock.advance(1s);
  t.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.waiters(), 0u);
}

TEST(FakeClock, AWaiterThatWasWokenIsNoLongerCounted) {
  ql::rt::FakeClock clock;
  std::mutex m;
  std::condition_variable cv;
  bool flag = false;
  std::thread t([&] {
    std::unique_lock lock(m);
    while (!flag) clock.wait_until(lock, cv, clock.now() + 1h);
  });
  ASSERT_TRUE(soon([&] { return clock.waiters() == 1; }));
  {
    std::lock_guard g(m);
    flag = true;
  }
  cv.notify_all();
  t.join();
  EXPECT_EQ(clock.waiters(), 0u);
}

TEST(SystemClock, WallClockIsNearTheSystemTime) {
  const auto ms = ql::rt::system_clock().now_unix_ms();
  EXPECT_GT(ms, 1'700'000'000'000);  // after 2023
}
