#pragma once
// The records between the input hook thread and the rest of the engine: the
// hook's events to the dispatcher, the commands posted to the hook thread,
// its ready reply, and the channels that carry them.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "records/channels.h"
#include "records/engine_records.h"
#include "records/hook_status.h"
#include "runtime/channel.h"

namespace ql::engine::hook {

// The kind byte of a Binding event.
enum class BindingKind : uint8_t {
  push_to_talk_pressed = 0,
  push_to_talk_released = 1,
  alternate_pressed = 2,
  alternate_released = 3,
  toggle_recording = 4,
  show_widget = 5,
};

// The code of a key report: a key code name, a mouse button 1..5, or none
// (keys without a name and typing keys, which are never reported).
struct CapturedCode {
  enum class Type : uint8_t { none, key, mouse };
  Type type = Type::none;
  std::string key;     // set for Type::key
  uint8_t button = 0;  // 1..5 for Type::mouse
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

// A binding pressed or released.
struct BindingEvent {
  uint64_t press_id = 0;
  uint64_t at_us = 0;
  bool swallowed = false;
  BindingKind kind = BindingKind::push_to_talk_pressed;
  friend bool operator==(const BindingEvent&, const BindingEvent&) = default;
};

// A key report for a bindings capture and for diagnostics.
struct KeyCapturedEvent {
  CapturedCode code;
  uint64_t at_us = 0;
  bool swallowed = false;
  bool injected = false;
  BindingAction action = BindingAction::None;
  KeyVerdict verdict = KeyVerdict::passed;
  friend bool operator==(const KeyCapturedEvent&, const KeyCapturedEvent&) = default;
};

// A widget drag ended with the widget window at (x, y).
struct DragMovedEvent {
  int32_t x = 0;
  int32_t y = 0;
  bool cancelled = false;
  friend bool operator==(const DragMovedEvent&, const DragMovedEvent&) = default;
};

// From the hook thread to the dispatcher, in variant order: the health
// snapshot, a binding, a key report, a finished widget drag.
using HookEvent = std::variant<HookStatus, BindingEvent, KeyCapturedEvent, DragMovedEvent>;

// Commands posted to the hook thread, in variant order.
namespace command {
struct SetBindings {
  HookConfig config;
};
struct Reinstall {
  std::string reason;
};
// The cursor grabbed the widget window at (dx, dy) from its top-left corner.
struct DragBegin {
  uint64_t window = 0;  // the widget's native window
  int32_t dx = 0;
  int32_t dy = 0;
};
struct DragEnd {
  bool cancelled = false;
};
struct SetCapture {
  bool on = false;
};
struct Stop {};
}  // namespace command
using HookCommand = std::variant<command::SetBindings, command::Reinstall, command::DragBegin, command::DragEnd,
                                 command::SetCapture, command::Stop>;

// The hook thread's one answer at start: its thread id, or why it could not
// install its keyboard hook.
using HookReady = std::variant<uint32_t, EngineErrorCode>;

// hook events: the hook thread sends, the dispatcher receives.
inline std::pair<rt::Sender<HookEvent>, rt::Receiver<HookEvent>> make_hook_events_channel() {
  return rt::bounded<HookEvent>(kHookEventsCapacity);
}
// hook commands: the program sends through the engine handle, the hook thread receives.
inline std::pair<rt::Sender<HookCommand>, rt::Receiver<HookCommand>> make_hook_commands_channel() {
  return rt::unbounded<HookCommand>();
}
// hook ready: the hook thread answers once, engine start waits at most 5 s.
inline std::pair<rt::Sender<HookReady>, rt::Receiver<HookReady>> make_hook_ready_channel() {
  return rt::bounded<HookReady>(kReplyCapacity);
}

}  // namespace ql::engine::hook
