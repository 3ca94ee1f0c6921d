#pragma once
// The events the engine sends the program, in variant order, and the events
// channel that carries them to the program's pump thread.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "records/channels.h"
#include "records/engine_records.h"
#include "records/hook_records.h"
#include "records/hook_status.h"
#include "records/insert_outcome.h"
#include "records/target_info.h"
#include "runtime/channel.h"

namespace ql::engine {

namespace event {

// Sent once by engine start.
struct Ready {
  bool hook = false;      // the hook thread installed its keyboard hook in time
  bool inserter = false;  // the insert worker came up
  bool operator==(const Ready&) const = default;
};

struct HookStatusChanged {
  HookStatus status;
  bool operator==(const HookStatusChanged&) const = default;
};

struct BindingActivity {
  uint64_t press_id = 0;
  uint64_t at_us = 0;  // time of the key event
  BindingAction action = BindingAction::None;
  bool released = false;
  bool swallowed = false;  // the hook kept the key from other applications
  bool operator==(const BindingActivity&) const = default;
};

// The hook's key report, unchanged.
using KeyCaptured = hook::KeyCapturedEvent;

struct RecordingStarted {
  StartReply reply;
  TargetInfo target;
  uint64_t at_us = 0;         // trigger time
  uint64_t requested_us = 0;  // when the dispatcher began the start
  uint64_t started_us = 0;    // when the recorder's reply arrived
  CaptureSource source = CaptureSource::Hotkey;
  BindingAction trigger = BindingAction::None;
  bool operator==(const RecordingStarted&) const = default;
};

struct RecordingStopped {
  TargetInfo target;  // as probed at the start
  TakeResult result;
  uint64_t at_us = 0;  // stop time
  StopReason reason = StopReason::User;
  BindingAction trigger = BindingAction::None;  // of the start
  // A take whose Stop failed or was answered late, handed over once its file
  // was written: target empty and trigger None. It is stored, never pasted.
  bool recovered = false;
  bool operator==(const RecordingStopped&) const = default;
};

struct CaptureFailed {
  CaptureSource source = CaptureSource::Hotkey;  // of the start; Hotkey (0) for a failed stop
  EngineErrorCode code = EngineErrorCode::Internal;
  // Why the microphone did not open, for the log; None otherwise.
  MicFailure reason = MicFailure::None;
  std::string detail = {};
  bool operator==(const CaptureFailed&) const = default;
};

struct ShowWidget {
  bool operator==(const ShowWidget&) const = default;
};

// The hook's DragMoved report, unchanged.
using DragMoved = hook::DragMovedEvent;

struct InsertFinished {
  InsertOutcome outcome;
  uint64_t capture_id = 0;  // of the InsertRequest
  bool operator==(const InsertFinished&) const = default;
};

// A Start from the user interface that found a take already running or
// starting: nothing was started for it. Sent after that take's
// RecordingStarted, so whoever waits for a start has been answered by the
// take by then or learns that none comes.
struct StartDropped {
  CaptureSource source = CaptureSource::Ui;
  bool operator==(const StartDropped&) const = default;
};

}  // namespace event

using EngineEvent =
    std::variant<event::Ready, event::HookStatusChanged, event::BindingActivity, event::KeyCaptured,
                 event::RecordingStarted, event::RecordingStopped, event::CaptureFailed, event::ShowWidget,
                 event::DragMoved, event::InsertFinished, event::StartDropped>;

// The events channel: engine start, the dispatcher and the insert queue send,
// the program's pump thread receives.
using EventsSender = rt::Sender<EngineEvent>;
using EventsReceiver = rt::Receiver<EngineEvent>;

inline std::pair<EventsSender, EventsReceiver> make_events_channel() {
  return rt::bounded<EngineEvent>(kEventsCapacity);
}

}  // namespace ql::engine
