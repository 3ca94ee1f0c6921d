#pragma once
// The push-to-talk press the dispatcher may start a take from. The hook
// thread issues press ids and arms them; the dispatcher starts a take only
// for the armed id and disarms it when the start fails. Shared without locks.

#include <atomic>
#include <cstdint>

namespace ql::engine::hook {

struct ArmedPress {
  std::atomic<uint64_t> counter{0};
  std::atomic<uint64_t> armed{0};  // 0: no press armed
};

// Issues the next press id (never 0) and arms it.
uint64_t arm_next_press(ArmedPress& press);

// Disarms whatever press is armed and returns its id (0 when none was).
uint64_t take_armed_press(ArmedPress& press);

// Disarms the press id when it is still the armed one; a newer id stays armed.
// Returns whether it was disarmed.
bool withdraw_press(ArmedPress& press, uint64_t press_id);

}  // namespace ql::engine::hook
