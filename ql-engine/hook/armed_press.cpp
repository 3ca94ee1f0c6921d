/*
 * Issues, takes and withdraws press ids through single atomic operations on the shared record.
 */
#include "hook/armed_press.h"

namespace ql::engine::hook {

uint64_t arm_next_press(ArmedPress& press) {
  uint64_t id = press.counter.fetch_add(1) + 1;
  if (id == 0) id = 1;  // the counter wrapped: 0 means "none"
  press.armed.store(id);
  return id;
}

uint64_t take_armed_press(ArmedPress& press) { return press.armed.exchange(0); }

bool withdraw_press(ArmedPress& press, uint64_t press_id) {
  // A failed exchange overwrites expected with the armed id, hence the local copy.
  uint64_t expected = press_id;
  return press.armed.compare_exchange_strong(expected, 0);
}

}  // namespace ql::engine::hook
