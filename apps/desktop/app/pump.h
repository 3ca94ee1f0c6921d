#pragma once
// The user-interface pump, thread "ql-pump": hands every engine event to the
// dictation pipeline, answers display events with a new screen layout (at
// once and again 400 ms later), and between messages, at least every 33 ms,
// runs the timed steps: the input level to the windows while a take is
// recorded, the widget's timers and the binding-capture deadline every
// 100 ms, and once a second the full-screen check and the check for a
// changed monitor arrangement. Window work is posted to the event-loop
// thread; the pump never waits on a window. It ends when the engine's event
// channel closes.

#include <chrono>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "platform/watchers.h"
#include "records/engine_event.h"

namespace quillora::app {

inline constexpr std::chrono::milliseconds kLevelPeriod{33};
inline constexpr std::chrono::milliseconds kWidgetPeriod{100};
inline constexpr std::chrono::seconds kScreenPeriod{1};
inline constexpr std::chrono::milliseconds kLateRefresh{400};

using WidgetMessageReceiver = ql::rt::Receiver<uint32_t>;  // the widget window's new DPI

struct PumpInputs {
  ql::engine::EventsReceiver engine_events;
  platform::DisplayReceiver display_events;
  WidgetMessageReceiver widget_messages;
};

// Starts "ql-pump"; false when the thread could not be started (ignored by start-up).
bool spawn_pump(App& app, PumpInputs inputs);
void pump_thread(App& app, PumpInputs inputs);

// The "audio-level" payload: the level in its shortest float form, or null
// when it is not a finite number.
nlohmann::json audio_level_payload(float level);
void emit_audio_level(App& app, std::string_view label, float level);

// Gathers the layout and posts it to the widget view on the event-loop thread.
void refresh_screen_layout(App& app);

}  // namespace quillora::app
