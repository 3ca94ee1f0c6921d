/*
 * Keeps deadlines on a microsecond clock the caller supplies and hands back the ids that have come
 * due. Arming removes the id before adding it, so an id appears at most once, and take_due relies
 * on that when it looks up the timer to re-arm.
 */
#include "hook/timer_set.h"

#include <algorithm>

#include "records/clock.h"

namespace ql::engine::hook {

void TimerSet::set(uint32_t id, uint64_t now_us, uint64_t period_us, bool repeating) {
  kill(id);
  timers_.push_back({id, clock::saturating_add(now_us, period_us), period_us, repeating});
}

void TimerSet::kill(uint32_t id) {
  std::erase_if(timers_, [id](const Timer& t) { return t.id == id; });
}

bool TimerSet::armed(uint32_t id) const {
  return std::any_of(timers_.begin(), timers_.end(), [id](const Timer& t) { return t.id == id; });
}

std::optional<uint64_t> TimerSet::next_deadline() const {
  std::optional<uint64_t> next;
  for (const auto& t : timers_) {
    if (!next || t.deadline_us < *next) next = t.deadline_us;
  }
  return next;
}

std::vector<uint32_t> TimerSet::take_due(uint64_t now_us) {
  // Works on copies, because kill erases from timers_ while the loop below runs.
  std::vector<Timer> due;
  for (const auto& t : timers_) {
    if (t.deadline_us <= now_us) due.push_back(t);
  }
  std::sort(due.begin(), due.end(), [](const Timer& a, const Timer& b) {
    return a.deadline_us != b.deadline_us ? a.deadline_us < b.deadline_us : a.id < b.id;
  });
  std::vector<uint32_t> ids;
  for (const auto& t : due) {
    ids.push_back(t.id);
    // A repeating timer with period 0 is dropped too; it would otherwise divide by zero below.
    if (!t.repeating || t.period_us == 0) {
      kill(t.id);
      continue;
    }
    // A late loop fires once, not once per missed period.
    auto it = std::find_if(timers_.begin(), timers_.end(), [&](const Timer& x) { return x.id == t.id; });
    // Deadline 100, period 30, now 170: 70 / 30 + 1 = 3, so the next deadline is 190, the first
    // one past now.
    const uint64_t missed = (now_us - t.deadline_us) / t.period_us + 1;
    it->deadline_us = clock::saturating_add(t.deadline_us, missed * t.period_us);
  }
  return ids;
}

}  // namespace ql::engine::hook
