/*
 * Gives waiting code one clock interface with two sources of time: the system's clocks, and a fake
 * whose monotonic and wall time move only when told to. sleep_for is built on the virtual now and
 * wait_until, so it follows either clock. The fake keeps its times and the deadlines of current
 * waiters under one mutex.
 */
#include "runtime/clock.h"

#include <iterator>
#include <thread>

namespace ql::rt {

namespace {

class SystemClock final : public Clock {
 public:
  MonoTime now() const override { return std::chrono::steady_clock::now(); }
  int64_t now_unix_ms() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  MonoTime deadline) const override {
    cv.wait_until(lock, deadline);
  }
};

}  // namespace

void Clock::sleep_for(Duration d) const {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lock(m);
  // The deadline is fixed once, so an early wake-up repeats the wait without lengthening the
  // sleep.
  const MonoTime deadline = now() + d;
  while (now() < deadline) wait_until(lock, cv, deadline);
}

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

FakeClock::FakeClock(int64_t unix_ms) : mono_(MonoTime{} + std::chrono::hours(1)), unix_ms_(unix_ms) {}

MonoTime FakeClock::now() const {
  std::lock_guard g(mutex_);
  return mono_;
}

int64_t FakeClock::now_unix_ms() const {
  std::lock_guard g(mutex_);
  return unix_ms_;
}

void FakeClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                           MonoTime deadline) const {
  std::multiset<MonoTime>::iterator entry;
  {
    std::lock_guard g(mutex_);
    if (mono_ >= deadline) return;
    // Other waiters may insert or erase meanwhile, but multiset iterators stay valid, so the erase
    // below removes this entry even among equal deadlines. mutex_ is released before the wait, or
    // advance() would block.
    entry = waiting_.insert(deadline);
  }
  // One slice of real time: advance() cannot notify a condition variable it
  // does not know, and the caller re-checks its condition in between.
  cv.wait_for(lock, std::chrono::microseconds(500));
  std::lock_guard g(mutex_);
  waiting_.erase(entry);
}

size_t FakeClock::waiters(MonoTime min_deadline) const {
  std::lock_guard g(mutex_);
  return static_cast<size_t>(std::distance(waiting_.lower_bound(min_deadline), waiting_.end()));
}

void FakeClock::advance(Duration d) {
  std::lock_guard g(mutex_);
  mono_ += d;
  unix_ms_ += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

void FakeClock::set_unix_ms(int64_t unix_ms) {
  std::lock_guard g(mutex_);
  unix_ms_ = unix_ms;
}

}  // namespace ql::rt
