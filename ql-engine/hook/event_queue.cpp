/*
 * Delivers hook events without waiting, with a local list behind the channel. send tries the
 * channel only while nothing waits locally; otherwise append decides by priority, and flush later
 * drains the list from the front. Once the channel is found disconnected, that state is final and
 * further events are dropped.
 */
#include "hook/event_queue.h"

namespace ql::engine::hook {

SendOutcome HookEventQueue::append(HookEvent&& event, EventPriority priority) {
  if (priority == EventPriority::lossy) return SendOutcome::dropped;
  // With 64 events waiting, a normal event is refused; a keep event is still added, so the list
  // can grow past the limit.
  if (priority == EventPriority::normal && local_.size() >= kLocalQueueSoftLimit) return SendOutcome::dropped;
  local_.push_back(std::move(event));
  flush_requested_ = true;
  return SendOutcome::queued;
}

SendOutcome HookEventQueue::send(HookEvent event, EventPriority priority) {
  if (disconnected_) return SendOutcome::dropped;
  if (!local_.empty()) return append(std::move(event), priority);  // keep the order
  switch (sender_.try_send(std::move(event))) {
    case rt::SendStatus::Ok:
      return SendOutcome::sent;
    case rt::SendStatus::Full:
    case rt::SendStatus::Timeout:
      return append(std::move(event), priority);  // try_send leaves a refused value in place
    case rt::SendStatus::Disconnected:
      break;
  }
  disconnected_ = true;
  return SendOutcome::dropped;
}

FlushOutcome HookEventQueue::flush() {
  if (disconnected_) {
    local_.clear();
    return FlushOutcome::disconnected;
  }
  while (!local_.empty()) {
    // The front is popped only after Ok; a refused event stays in place for the next flush.
    switch (sender_.try_send(std::move(local_.front()))) {
      case rt::SendStatus::Ok:
        local_.pop_front();
        continue;
      case rt::SendStatus::Full:
      case rt::SendStatus::Timeout:
        return FlushOutcome::blocked;
      case rt::SendStatus::Disconnected:
        disconnected_ = true;
        local_.clear();
        return FlushOutcome::disconnected;
    }
  }
  return FlushOutcome::empty;
}

}  // namespace ql::engine::hook
