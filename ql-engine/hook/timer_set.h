#pragma once
// The hook thread's timers on the engine clock: a few numbered one-shot or
// repeating timers; setting one that is set restarts it. The loop polls with
// the time to the earliest deadline and runs what is due.

#include <cstdint>
#include <optional>
#include <vector>

namespace ql::engine::hook {

class TimerSet {
 public:
  // Arms timer id to fire period_us after now_us; repeating timers re-arm when they fire.
  void set(uint32_t id, uint64_t now_us, uint64_t period_us, bool repeating);
  void kill(uint32_t id);
  bool armed(uint32_t id) const;
  // The earliest deadline; none when no timer is armed.
  std::optional<uint64_t> next_deadline() const;
  // The ids due at now_us, earliest deadline first (ties by id). One-shot
  // timers are disarmed; repeating ones move to their next period after now.
  std::vector<uint32_t> take_due(uint64_t now_us);

 private:
  struct Timer {
    uint32_t id;
    uint64_t deadline_us;
    uint64_t period_us;
    bool repeating;
  };
  std::vector<Timer> timers_;  // a handful at most
};

}  // namespace ql::engine::hook
