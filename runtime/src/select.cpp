/*
 * Waits until one of several watched channels can be received from, and returns its index. Ready
 * channels are served least recently first, by a sequence number shared across the process.
 */
#include "runtime/channel.h"

#include <atomic>

namespace ql::rt {

namespace {
std::atomic<uint64_t> serve_sequence{0};
}  // namespace

std::optional<size_t> Select::poll() {
  std::optional<size_t> found;
  uint64_t oldest = 0;
  for (size_t k = 0; k < watched_.size(); ++k) {
    if (!watched_[k] || !watched_[k]->ready_to_receive()) continue;
    const uint64_t served = watched_[k]->last_served.load(std::memory_order_relaxed);
    if (!found || served < oldest) {
      found = k;
      oldest = served;
    }
  }
  // The channel goes to the back so one busy channel cannot starve the others.
  if (found) watched_[*found]->last_served.store(++serve_sequence, std::memory_order_relaxed);
  return found;
}

std::optional<size_t> Select::wait(const Clock* clock, MonoTime deadline) {
  if (watched_.empty()) return std::nullopt;
  // All channels share one signal, registered before the first poll so that no change falls
  // between looking and sleeping.
  auto signal = std::make_shared<detail::SelectSignal>();
  for (const auto& w : watched_)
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
    // fired was cleared before the poll, so a true value here means something changed since, and
    // the channels are polled again.
    if (signal->fired) continue;
    if (clock) {
      // Checked after the poll, so a channel that is ready is still found when the deadline has
      // passed.
      if (clock->now() >= deadline) break;
      clock->wait_until(lock, signal->cv, deadline);
    } else {
      signal->cv.wait(lock, [&] { return signal->fired; });
    }
  }
  for (const auto& w : watched_)
    if (w) w->unwatch(signal);
  return found;
}

std::optional<size_t> Select::ready_until(MonoTime deadline, const Clock& clock) {
  return wait(&clock, deadline);
}

std::optional<size_t> Select::ready() { return wait(nullptr, {}); }

}  // namespace ql::rt
