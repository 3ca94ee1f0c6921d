#pragma once
// The binding and key reports the matcher hands to the hook thread, and the
// sink it hands them to. The hook thread's sink puts them on the hook-events
// channel, queueing locally by priority when the channel is full.

#include <cstdint>
#include <string_view>

#include "records/engine_records.h"
#include "records/hook_records.h"

namespace ql::engine::hook {

// The binding a kind belongs to (pushToTalk, pushToTalkAlternate,
// toggleRecording or showWidget).
BindingAction slot_of(BindingKind kind);
// Kinds 1 and 3.
bool is_release(BindingKind kind);

// The code reported for a key code name: none for an empty name and for
// typing keys, a button number for "Mouse1".."Mouse5", else the name.
CapturedCode captured_code(std::string_view name);

// 0 must not be lost; 1 may be dropped when many events wait; 2 may be
// dropped whenever the channel is not free at once.
enum class EventPriority : uint8_t { keep = 0, normal = 1, lossy = 2 };

enum class SendOutcome : uint8_t { sent, queued, dropped };

// Receives the matcher's events on the hook thread; must not wait.
class HookEventSink {
 public:
  virtual ~HookEventSink() = default;
  virtual SendOutcome send_binding(const BindingEvent& event, EventPriority priority) = 0;
  virtual SendOutcome send_key_captured(const KeyCapturedEvent& event,
                                        EventPriority priority) = 0;
};

}  // namespace ql::engine::hook
