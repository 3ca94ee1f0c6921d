#pragma once
// The notification-area menu's handler, the tray icon's click, the "Pause
// shortcuts" mark, and quitting without losing a take.
//
// Quitting waits for what would otherwise be lost: a take being recorded, a
// take the engine stopped that is not stored yet, and transcription or
// polishing jobs still pending. The tray's "Quit" and the quit command use
// the same test (quit_hold), so they never disagree.

#include <chrono>
#include <string_view>

#include "app/app_state.h"

namespace quillora::app {

// The tray entries.
inline constexpr std::string_view kTrayOpen = "tray:open";
inline constexpr std::string_view kTrayToggle = "tray:toggle";
inline constexpr std::string_view kTrayWidgetToggle = "tray:widget:toggle";
inline constexpr std::string_view kTrayPause = "tray:pause";
inline constexpr std::string_view kTrayQuit = "tray:quit";

// How long quitting waits: a recording (and the storing of its take) at most
// kRecordingQuitCap, pending jobs at most kJobsQuitCap, both from the quit
// request; then kQuitGrace before the exit. What a cap cuts short stays on
// disk with its WAV file and is marked interrupted at the next start.
inline constexpr std::chrono::seconds kRecordingQuitCap{10};
inline constexpr std::chrono::seconds kJobsQuitCap{30};
inline constexpr std::chrono::milliseconds kQuitPoll{100};
inline constexpr std::chrono::milliseconds kQuitGrace{300};
inline constexpr std::chrono::milliseconds kDelayedExit{150};

// A recording-start instant in the runtime, else the recorder's flag. The
// runtime lock is released before the flag is read.
bool take_in_progress(const AppState& state);

enum class QuitHold {
  None,
  Recording,     // take_in_progress
  UnstoredTake,  // stopped by the engine, not yet stored
  Jobs,          // transcription or polishing pending
};
QuitHold quit_hold(const AppState& state);
// app_quit's reason: "recording" for every hold (a take being recorded,
// stored or transcribed); empty for None.
std::string_view quit_hold_reason(QuitHold hold);

// The one handler of every menu click (tray and widget menu); event-loop thread.
// widget_menu receives the "widget-menu:" entries.
void on_menu_event(App& app, std::string_view id,
                   const std::function<void(App&, std::string_view)>& widget_menu = nullptr);

// Posts the "Pause shortcuts" check mark to the event-loop thread; false
// when the menu does not exist yet (the pause itself still holds).
bool post_tray_pause_check(App& app, bool paused);

// A click on the tray icon itself shows the main window.
void on_tray_icon_click(App& app);

// "tray:quit": exits at once when nothing holds; otherwise stops the
// recording, logs app/quitDeferredUntilTakeEnds and starts "ql-quit".
void request_quit(App& app);

// Body of "ql-quit" after a deferred quit.
void quit_after_take_thread(App& app);
// Body of "ql-quit" for the quit command: waits 150 ms, then exits.
void delayed_exit_thread(App& app);

}  // namespace quillora::app
