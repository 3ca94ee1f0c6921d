#include "hook/injection_ledger.h"

#include <algorithm>

namespace ql::engine::hook {

namespace {
// A burst of injected text never needs more; an injector that never sees its
// events back must not grow the ledger without bound.
constexpr size_t kMaxEntries = 4096;
}  // namespace

InjectionLedger::InjectionLedger(const rt::Clock& clock, rt::Duration lifetime)
    : clock_(clock), lifetime_(lifetime) {}

void InjectionLedger::drop_expired(rt::MonoTime now) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [now](const Entry& e) { return e.deadline <= now; }),
                 entries_.end());
}

void InjectionLedger::expect(uint8_t keycode, bool press) {
  const rt::MonoTime now = clock_.now();
  std::lock_guard lock(mutex_);
  drop_expired(now);
  if (entries_.size() >= kMaxEntries) entries_.pop_front();
  entries_.push_back({keycode, press, now + lifetime_});
}

bool InjectionLedger::take(uint8_t keycode, bool press) {
  const rt::MonoTime now = clock_.now();
  std::lock_guard lock(mutex_);
  drop_expired(now);
  // Events come back in the order they were sent: the oldest match is ours.
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.keycode == keycode && e.press == press;
  });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

size_t InjectionLedger::pending() {
  const rt::MonoTime now = clock_.now();
  std::lock_guard lock(mutex_);
  drop_expired(now);
  return entries_.size();
}

}  // namespace ql::engine::hook
