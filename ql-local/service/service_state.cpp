/*
 * Tracks which takes are queued, running or cancelled, so that a cancel on one thread reaches the
 * right work on another. A take enters through queue_take, leaves the queue through begin_take or
 * drop_queued_take, and stays current until clear_current_take or the next begin_take. Separate
 * mutexes guard separate groups of fields; where two are held, take_lock_ comes before
 * pending_lock_, and reversing that in one place could deadlock.
 */
#include "service/service_state.h"

#include <algorithm>

namespace ql::local {

void ServiceState::queue_take(const std::string& take_id) {
  std::lock_guard pending(pending_lock_);
  queued_takes_.push_back(take_id);
}

void ServiceState::unqueue_locked(const std::string& take_id) {
  auto it = std::find(queued_takes_.begin(), queued_takes_.end(), take_id);
  if (it != queued_takes_.end()) queued_takes_.erase(it);
  // The same id may be queued twice. Dropping one entry keeps the cancel for the other; it goes
  // with the last entry.
  if (std::find(queued_takes_.begin(), queued_takes_.end(), take_id) == queued_takes_.end())
    std::erase(pending_cancels_, take_id);
}

bool ServiceState::begin_take(const std::string& take_id) {
  std::lock_guard take(take_lock_);
  {
    std::lock_guard pending(pending_lock_);
    auto it = std::find(pending_cancels_.begin(), pending_cancels_.end(), take_id);
    const bool cancelled = it != pending_cancels_.end();
    // A cancel is used up by the take it refuses, so a second queued entry under the same id can
    // still begin.
    if (cancelled) pending_cancels_.erase(it);
    unqueue_locked(take_id);
    if (cancelled) return false;
  }
  // Reset under take_lock_ before the take becomes current, so a cancel meant for the previous
  // take cannot stop this one.
  cancel_flag.store(false);
  current_take_ = take_id;
  return true;
}

void ServiceState::drop_queued_take(const std::string& take_id) {
  std::lock_guard pending(pending_lock_);
  unqueue_locked(take_id);
}

void ServiceState::cancel_take(const std::string& take_id) {
  std::lock_guard take(take_lock_);
  if (current_take_ == take_id) {
    cancel_flag.store(true);
    return;
  }
  std::lock_guard pending(pending_lock_);
  if (std::find(queued_takes_.begin(), queued_takes_.end(), take_id) == queued_takes_.end()) return;
  if (std::find(pending_cancels_.begin(), pending_cancels_.end(), take_id) != pending_cancels_.end()) return;
  // When the list is full, the oldest cancel makes room for the new one.
  if (pending_cancels_.size() == kMaxPendingCancels) pending_cancels_.erase(pending_cancels_.begin());
  pending_cancels_.push_back(take_id);
}

void ServiceState::clear_current_take() {
  std::lock_guard take(take_lock_);
  current_take_.reset();
}

void ServiceState::add_active_stream(const std::string& take_id) {
  std::lock_guard g(stream_lock_);
  active_streams_.push_back(take_id);
}

void ServiceState::end_stream(const std::string& take_id) {
  std::lock_guard g(stream_lock_);
  std::erase(active_streams_, take_id);
  // Set under the same lock as the removal, so classify_cancel cannot catch the stream between
  // active and last.
  last_stream_ = take_id;
}

ServiceState::CancelTarget ServiceState::classify_cancel(const std::string& take_id) {
  std::lock_guard g(stream_lock_);
  if (std::find(active_streams_.begin(), active_streams_.end(), take_id) != active_streams_.end())
    return CancelTarget::ActiveStream;
  if (last_stream_ == take_id) return CancelTarget::LastStream;
  return CancelTarget::Other;
}

void ServiceState::set_loaded(std::optional<std::pair<LocalTier, Device>> loaded) {
  std::lock_guard g(model_lock_);
  loaded_ = loaded;
}

std::optional<std::pair<LocalTier, Device>> ServiceState::loaded() const {
  std::lock_guard g(model_lock_);
  return loaded_;
}

std::optional<std::string> ServiceState::current_take() const {
  std::lock_guard g(take_lock_);
  return current_take_;
}

std::vector<std::string> ServiceState::pending_cancels() const {
  std::lock_guard g(pending_lock_);
  return pending_cancels_;
}

std::vector<std::string> ServiceState::queued_takes() const {
  std::lock_guard g(pending_lock_);
  return queued_takes_;
}

}  // namespace ql::local
