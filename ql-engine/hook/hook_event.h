#pragma once
// The binding and key reports the matcher hands to the hook thread, and the
// sink it hands them to. The hook thread's sink puts them on the hook-events
// channel, queueing locally by priority when the channel is full.

#include <cstdint>
#include <string>
#include <string_view>

namespace ql::engine::hook {

// Binding slots in the order and numbering of BindingAction: pushToTalk 0,
// pushToTalkAlternate 1, toggleRecording 2, showWidget 3; 4 is no binding.
enum class BindingSlot : uint8_t {
  push_to_talk = 0,
  push_to_talk_alternate = 1,
  toggle_recording = 2,
  show_widget = 3,
  none = 4,
};
inline constexpr int kBindingSlotCount = 4;

// The kind byte of a Binding event.
enum class BindingKind : uint8_t {
  push_to_talk_pressed = 0,
  push_to_talk_released = 1,
  alternate_pressed = 2,
  alternate_released = 3,
  toggle_recording = 4,
  show_widget = 5,
};

// The binding slot a kind belongs to.
BindingSlot slot_of(BindingKind kind);
// Kinds 1 and 3.
bool is_release(BindingKind kind);

// The code of a key report: a key code name, a mouse button 1..5, or none
// (keys without a name and typing keys, which are never reported).
struct CapturedCode {
  enum class Type : uint8_t { none, key, mouse };
  Type type = Type::none;
  std::string key;     // set for Type::key
  uint8_t button = 0;  // 1..5 for Type::mouse

  static CapturedCode of(std::string_view name);
  friend bool operator==(const CapturedCode&, const CapturedCode&) = default;
};

// What happened to a reported input.
enum class KeyVerdict : uint8_t {
  passed = 0,              // passed on; bindings active
  passed_not_enabled = 1,  // passed on; bindings not enabled
  passed_paused = 2,       // passed on; bindings paused
  injected_by_us = 4,      // our own injected input, passed on untouched
  altgr_control = 5,       // AltGr's synthetic left Control, passed on untouched
  swallowed = 6,
};

struct BindingEvent {
  uint64_t press_id = 0;
  uint64_t at_us = 0;
  bool swallowed = false;
  BindingKind kind = BindingKind::push_to_talk_pressed;
  friend bool operator==(const BindingEvent&, const BindingEvent&) = default;
};

struct KeyCapturedEvent {
  CapturedCode code;
  uint64_t at_us = 0;
  bool swallowed = false;
  bool injected = false;
  BindingSlot action = BindingSlot::none;
  KeyVerdict verdict = KeyVerdict::passed;
  friend bool operator==(const KeyCapturedEvent&, const KeyCapturedEvent&) = default;
};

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
