#pragma once
// The hook thread's way onto the hook-events channel: every send is
// non-waiting; what the channel cannot take at once waits in a local FIFO by
// priority and goes out, in order, at the next flush.

#include <cstddef>
#include <deque>

#include "hook/hook_event.h"
#include "records/hook_records.h"
#include "runtime/channel.h"

namespace ql::engine::hook {

// Priority-1 events are kept locally only while fewer than this many wait.
inline constexpr size_t kLocalQueueSoftLimit = 64;

enum class FlushOutcome : uint8_t {
  empty,         // everything went out (or there was nothing to send)
  blocked,       // the channel is full; retry later
  disconnected,  // the receiver is gone; the queue was emptied
};

class HookEventQueue final : public HookEventSink {
 public:
  explicit HookEventQueue(rt::Sender<HookEvent> sender) : sender_(std::move(sender)) {}

  SendOutcome send(HookEvent event, EventPriority priority);
  SendOutcome send_binding(const BindingEvent& event, EventPriority priority) override {
    return send(event, priority);
  }
  SendOutcome send_key_captured(const KeyCapturedEvent& event, EventPriority priority) override {
    return send(event, priority);
  }

  // Sends queued events from the front until the channel refuses one.
  FlushOutcome flush();

  size_t queued() const { return local_.size(); }
  bool disconnected() const { return disconnected_; }
  // Set by every local append; the caller takes it to schedule a flush.
  bool take_flush_request() {
    const bool requested = flush_requested_;
    flush_requested_ = false;
    return requested;
  }
  // Drops the sender: the dispatcher sees the channel close when no other sender is left.
  void close() {
    sender_.reset();
    local_.clear();
    disconnected_ = true;
  }

 private:
  SendOutcome append(HookEvent&& event, EventPriority priority);

  rt::Sender<HookEvent> sender_;
  std::deque<HookEvent> local_;
  bool disconnected_ = false;
  bool flush_requested_ = false;
};

}  // namespace ql::engine::hook
