#include "runtime/clock.h"

#include <gtest/gtest.h>

#include <atomic>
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

TEST(SystemClock, WallClockIsNearTheSystemTime) {
  const auto ms = ql::rt::system_clock().now_unix_ms();
  EXPECT_GT(ms, 1'700'000'000'000);  // after 2023
}
