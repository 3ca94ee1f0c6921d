#include "runtime/channel.h"

namespace ql::rt {

std::optional<size_t> Select::poll() {
  const size_t n = watched_.size();
  for (size_t i = 0; i < n; ++i) {
    const size_t k = (start_ + i) % n;
    if (watched_[k] && watched_[k]->ready_to_receive()) {
      start_ = (k + 1) % n;  // rotate so one busy channel cannot starve the others
      return k;
    }
  }
  return std::nullopt;
}

std::optional<size_t> Select::wait(const Clock* clock, MonoTime deadline) {
  if (watched_.empty()) return std::nullopt;
  auto signal = std::make_shared<detail::SelectSignal>();
  for (auto* w : watched_)
    if (w) w->watch(signal);
  std::optional<size_t> found;
  for (;;) {
    {
      std::lock_guard g(signal->mutex);
      signal->fired = false;
    }
    found = poll();
    if (found) break;
    std::unique_lock lock(signal->mutex);
    if (signal->fired) continue;
    if (clock) {
      if (clock->now() >= deadline) break;
      clock->wait_until(lock, signal->cv, deadline);
    } else {
      signal->cv.wait(lock, [&] { return signal->fired; });
    }
  }
  for (auto* w : watched_)
    if (w) w->unwatch(signal);
  return found;
}

std::optional<size_t> Select::ready_until(MonoTime deadline, const Clock& clock) {
  return wait(&clock, deadline);
}

std::optional<size_t> Select::ready() { return wait(nullptr, {}); }

}  // namespace ql::rt
