#pragma once
// The dispatcher, thread "ql-dispatch": it turns the input hook's reports and
// the program's commands into takes. It decides when a take starts and stops,
// asks the recorder and waits for its answer, enforces the maximum take
// length, and sends every outcome to the program as an EngineEvent.
//
// Events are sent two ways. Reliable ones (RecordingStarted, RecordingStopped,
// CaptureFailed, ShowWidget, DragMoved, StartDropped) wait in a backlog of at
// most 4096 when the events channel is full; lossy ones (HookStatusChanged,
// BindingActivity, KeyCaptured) are dropped then, and never overtake a
// waiting reliable one.
//
// The dispatcher outlives its hook: when the hook-events channel closes (no
// hook on Wayland or without X) it keeps serving commands, and ends only when
// the commands channel closes or Shutdown arrives.

#include <cstdint>
#include <functional>
#include <memory>

#include "hook/armed_press.h"
#include "probe/foreground.h"
#include "recorder/recorder.h"
#include "records/engine_event.h"
#include "records/engine_records.h"
#include "records/hook_records.h"
#include "runtime/channel.h"
#include "runtime/clock.h"

namespace ql::engine::dispatcher {

inline constexpr auto kTick = std::chrono::milliseconds(100);

struct DispatcherConfig {
  EventsSender events;
  std::shared_ptr<hook::ArmedPress> armed_press = std::make_shared<hook::ArmedPress>();
  // The recorder's commands, and the shared recorder handle this thread holds
  // until it ends (may be null).
  rt::Sender<recorder::RecorderCommand> recorder;
  std::shared_ptr<const void> recorder_handle;
  uint32_t max_recording_ms = 0;
  rt::Receiver<hook::HookEvent> hook_events;
  rt::Receiver<EngineCommand> commands;
  // Written takes no Stop answer carried; each becomes a recovered
  // RecordingStopped.
  rt::Receiver<TakeResult> unclaimed;
  // Opens the foreground window source on the dispatcher's thread (its own
  // display connection). Empty, or answering null: every probe reports no
  // window. Tried again at the next probe while there is none.
  std::function<std::unique_ptr<probe::ForegroundSource>()> open_foreground;
  const rt::Clock* clock = &rt::system_clock();
};

// The thread body; returns when the dispatcher ends. On its way out it stops
// a recording take, releases its share of the recorder handle and hands over
// the takes the recorder still releases until it has ended.
void run(DispatcherConfig config);

}  // namespace ql::engine::dispatcher
