#pragma once
// The engine clock: a monotonic count of microseconds with no epoch. Every
// `_us` field of the engine is a reading of it, so stamps taken on different
// engine threads compare directly.

#include <cstdint>

#include "runtime/clock.h"

namespace ql::engine::clock {

// Microseconds for a counter reading at a counter frequency in ticks per
// second. A negative reading counts as 0, a frequency below 2 as 1; the product
// is formed in 128 bits and saturates at the largest u64.
uint64_t counter_to_us(int64_t counter, int64_t frequency);

// The engine clock read from the process's monotonic counter.
uint64_t now_us();

// The engine clock read from an injectable clock; with the system clock this
// is the same counter as now_us().
uint64_t now_us(const ql::rt::Clock& clock);

// later − earlier, never below 0.
constexpr uint64_t elapsed_us(uint64_t later, uint64_t earlier) {
  return later > earlier ? later - earlier : 0;
}

// a + b, at most the largest u64.
constexpr uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a + b < a ? UINT64_MAX : a + b;
}

}  // namespace ql::engine::clock
