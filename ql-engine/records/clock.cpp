#include "records/clock.h"

#include <chrono>

namespace ql::engine::clock {

namespace {

// The monotonic counter is the steady clock (CLOCK_MONOTONIC); its frequency
// is fixed by its tick period and read once.
int64_t counter_frequency() {
  static const int64_t frequency = [] {
    using Period = ql::rt::MonoTime::duration::period;
    return static_cast<int64_t>(Period::den / Period::num);
  }();
  return frequency;
}

}  // namespace

uint64_t counter_to_us(int64_t counter, int64_t frequency) {
  const unsigned __int128 ticks = counter < 0 ? 0 : static_cast<unsigned __int128>(counter);
  const unsigned __int128 freq = frequency < 2 ? 1 : static_cast<unsigned __int128>(frequency);
  const unsigned __int128 us = ticks * 1'000'000u / freq;
  return us > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(us);
}

uint64_t now_us(const ql::rt::Clock& clock) {
  return counter_to_us(static_cast<int64_t>(clock.now().time_since_epoch().count()), counter_frequency());
}

uint64_t now_us() { return now_us(ql::rt::system_clock()); }

}  // namespace ql::engine::clock
