#pragma once
// Injectable time source: every time-out and deadline in the programs reads
// time through a Clock so tests can move time without sleeping.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>

namespace ql::rt {

using MonoTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time, for time-outs and deadlines.
  virtual MonoTime now() const = 0;
  // Wall-clock time in milliseconds since 1970-01-01 UTC (may be negative).
  virtual int64_t now_unix_ms() const = 0;
  // Blocks on cv (lock held on entry and on return) until notified or until
  // this clock reaches deadline. May return early; callers re-check.
  virtual void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          MonoTime deadline) const = 0;
  // Sleeps until this clock has advanced by d.
  void sleep_for(Duration d) const;
};

// The process's real clock (steady clock and the precise system clock).
const Clock& system_clock();

// A clock that moves only when told to. Waiters poll in short real-time
// slices, so a test that advances the clock wakes them within a millisecond.
// A thread counts as a waiter while it is inside wait_until; once a test has
// seen it there, its deadline is fixed, so a single advance reaches it.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(int64_t unix_ms = 1'767'225'600'000);  // 2026-01-01T00:00:00Z
  MonoTime now() const override;
  int64_t now_unix_ms() const override;
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  MonoTime deadline) const override;

  // Moves both the monotonic and the wall clock forward.
  void advance(Duration d);
  // Sets the wall clock only (a wall-clock jump leaves the monotonic clock alone).
  void set_unix_ms(int64_t unix_ms);

  // Threads inside wait_until now whose deadline is at or after min_deadline
  // (every waiting thread by default). A waiter leaves for a moment between
  // its polling slices, so tests poll this until it holds.
  size_t waiters(MonoTime min_deadline = MonoTime::min()) const;

 private:
  mutable std::mutex mutex_;
  MonoTime mono_;
  int64_t unix_ms_;
  mutable std::multiset<MonoTime> waiting_;  // deadlines of the blocked threads
};

}  // namespace ql::rt
