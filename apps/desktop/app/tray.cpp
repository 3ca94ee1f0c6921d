/*
 * Turns menu ids into actions and decides when a quit may end the program. A quit exits directly
 * if quit_hold finds nothing; otherwise request_quit asks for a stop and leaves the exit to a
 * thread that polls quit_hold until the hold ends or its cap passes. The hold is worked out afresh
 * at each poll, so it may move from recording through storing to jobs during one wait.
 */
#include "app/tray.h"

#include "app/main_window.h"

namespace quillora::app {

bool take_in_progress(const AppState& state) {
  const bool started = state.runtime.with([](const RuntimeState& r) { return r.recording_started_at.has_value(); });
  if (started) return true;
  return state.engine && state.engine->recording();
}

QuitHold quit_hold(const AppState& state) {
  if (take_in_progress(state)) return QuitHold::Recording;
  // Both counts are read under one lock, so a take moved from unstored to pending in one locked
  // step is seen in one of them.
  const auto [unstored, pending] = state.runtime.with(
      [](const RuntimeState& r) { return std::pair{r.unstored_takes, r.pending_jobs}; });
  if (unstored > 0) return QuitHold::UnstoredTake;
  if (pending > 0 || (state.active_jobs && state.active_jobs->load() > 0)) return QuitHold::Jobs;
  return QuitHold::None;
}

std::string_view quit_hold_reason(QuitHold hold) {
  switch (hold) {
    case QuitHold::None: return "";
    case QuitHold::Recording:
    case QuitHold::UnstoredTake:
    case QuitHold::Jobs: return "recording";
  }
  return "";
}

namespace {

void toggle_pause(App& app, AppState& state) {
  const bool paused = state.runtime.with([](const RuntimeState& r) { return r.shortcuts_paused; });
  if (state.commands) state.commands->set_shortcuts_paused(app, !paused);
  // The menu toggled its own check mark on the click; the mark always shows
  // the flag as it now is, whatever the pause step did.
  const bool now = state.runtime.with([](const RuntimeState& r) { return r.shortcuts_paused; });
  auto entry = state.pause_entry.copy();
  if (entry) app.shell().set_menu_checked(*entry, now);
}

}  // namespace

void on_menu_event(App& app, std::string_view id, const std::function<void(App&, std::string_view)>& widget_menu) {
  if (id.starts_with("widget-menu:")) {
    if (widget_menu) widget_menu(app, id);
    return;
  }
  // Handled before the state is fetched, so opening the window does not depend on finding one
  // here.
  if (id == kTrayOpen) {
    show_main_window(app);
    return;
  }
  auto state = app.state();
  if (!state) return;
  if (id == kTrayToggle) {
    if (state->engine) (void)state->engine->request_toggle(ql::engine::CaptureSource::Tray);
  } else if (id == kTrayWidgetToggle) {
    state->widget.with([](std::shared_ptr<WidgetView>& view) {
      if (view) view->toggle_widget_visibility();
    });
  } else if (id == kTrayPause) {
    toggle_pause(app, *state);
  } else if (id == kTrayQuit) {
    request_quit(app);
  }
}

void on_tray_icon_click(App& app) { show_main_window(app); }

bool post_tray_pause_check(App& app, bool paused) {
  auto state = app.state();
  if (!state) return false;
  auto entry = state->pause_entry.copy();
  if (!entry) return false;
  // The id and the flag are captured by value because the task runs after this call returns; app
  // is captured by reference and must outlive it.
  app.shell().post([&app, id = std::move(*entry), paused] { app.shell().set_menu_checked(id, paused); });
  return true;
}

void request_quit(App& app) {
  auto state = app.state();
  if (!state || quit_hold(*state) == QuitHold::None) {
    app.shell().exit(0);
    return;
  }
  if (take_in_progress(*state) && state->engine) (void)state->engine->request_stop();
  app.log("app", "quitDeferredUntilTakeEnds");
  // When the thread cannot start the program keeps running; a later Quit tries again.
  (void)app.spawn("ql-quit", [&app] { quit_after_take_thread(app); });
}

void quit_after_take_thread(App& app) {
  const auto& clock = app.clock();
  const auto start = clock.now();
  if (auto state = app.state()) {
    for (;;) {
      const QuitHold hold = quit_hold(*state);
      if (hold == QuitHold::None) break;
      // The cap follows the current hold, but start stays fixed. A take stored after 9 s leaves
      // its jobs 21 s, not a new 30 s.
      const auto cap = hold == QuitHold::Jobs ? std::chrono::duration_cast<ql::rt::Duration>(kJobsQuitCap)
                                              : std::chrono::duration_cast<ql::rt::Duration>(kRecordingQuitCap);
      if (clock.now() >= start + cap) break;
      clock.sleep_for(kQuitPoll);
    }
  }
  // Also slept after a cap has passed, so a stuck recording exits at about 10.3 s.
  clock.sleep_for(kQuitGrace);
  app.shell().exit(0);
}

void delayed_exit_thread(App& app) {
  app.clock().sleep_for(kDelayedExit);
  app.shell().exit(0);
}

}  // namespace quillora::app
