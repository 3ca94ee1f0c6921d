/*
 * Drives one loop that waits on the engine, display and widget channels, takes at most one message
 * per pass and then runs the timed steps that are due. The loop's own fields belong to its thread
 * and need no lock. The widget view is reached only from closures posted to the event loop, which
 * look the state up again and take the widget lock. Those closures capture the App by reference,
 * so it must outlive them.
 */
#include "app/pump.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace quillora::app {

nlohmann::json audio_level_payload(float level) {
  if (!std::isfinite(level)) return nullptr;
  // The float's shortest text read back as a double keeps that text when written.
  char text[32];
  // Widening 0.1f directly would be written as 0.10000000149011612, while going through the text
  // "0.1" gives 0.1. One byte is held back for the terminator strtod needs.
  auto [end, ec] = std::to_chars(text, text + sizeof text - 1, level);
  if (ec != std::errc()) return nullptr;
  *end = '\0';
  return std::strtod(text, nullptr);
}

void emit_audio_level(App& app, std::string_view label, float level) {
  app.shell().emit(label, "audio-level", audio_level_payload(level));
}

void refresh_screen_layout(App& app) {
  auto state = app.state();
  if (!state || !state->screen) return;
  auto layout = state->screen->screen_layout();
  app.shell().post([&app, layout = std::move(layout)] {
    auto s = app.state();
    if (!s) return;
    s->widget.with([&](std::shared_ptr<WidgetView>& view) {
      if (view) view->apply_screen_layout(layout);
    });
  });
}

namespace {

class Pump {
 public:
  Pump(App& app, PumpInputs inputs) : app_(app), in_(std::move(inputs)) {}

  void run() {
    auto state = app_.state();
    if (!state) return;
    const auto& clock = app_.clock();
    refresh_screen_layout(app_);
    last_level_ = last_widget_ = last_screen_ = clock.now();
    // The baseline for the once-a-second check, so that its first run refreshes only on a real
    // change.
    monitor_key_ = state->screen ? platform::monitor_signature(state->screen->enum_monitors()) : std::string();

    for (;;) {
      // Rebuilt each pass because closed channels are left out, which can shift the indexes.
      ql::rt::Select select;
      const size_t engine_index = select.add(in_.engine_events);
      std::optional<size_t> display_index, widget_index;
      if (display_open_) display_index = select.add(in_.display_events);
      if (widget_open_) widget_index = select.add(in_.widget_messages);

      // A timeout leaves ready empty, which would equal the empty index of a closed channel; the
      // display and widget branches therefore test ready first.
      const auto ready = select.ready_until(clock.now() + kLevelPeriod, clock);
      if (ready == engine_index) {
        auto got = in_.engine_events.try_recv();
        if (got.status == ql::rt::RecvStatus::Disconnected) return;
        if (got.ok() && state->pipeline) state->pipeline->handle_engine_event(app_, std::move(*got.value));
      } else if (ready && ready == display_index) {
        auto got = in_.display_events.try_recv();
        if (got.status == ql::rt::RecvStatus::Disconnected) {
          display_open_ = false;  // no longer woken by it
        } else if (got.ok()) {
          refresh_screen_layout(app_);
          // The thread can outlive this Pump, so it captures the App and not this.
          App& app = app_;
          (void)app_.spawn("ql-display-late", [&app] {
            app.clock().sleep_for(kLateRefresh);
            refresh_screen_layout(app);
          });
        }
      } else if (ready && ready == widget_index) {
        auto got = in_.widget_messages.try_recv();
        if (got.status == ql::rt::RecvStatus::Disconnected) widget_open_ = false;
        else if (got.ok()) refresh_screen_layout(app_);
      }
      // Runs after a message as well as a timeout, so a busy channel cannot hold the timed steps
      // back.
      timed_steps(*state);
    }
  }

 private:
  void timed_steps(AppState& state) {
    const auto& clock = app_.clock();
    const auto now = clock.now();
    if (now - last_level_ >= kLevelPeriod) {
      // Counting from now avoids a burst after a delay: with the last mark at 0, a pass at 100 ms
      // sends one level and the next is due at 133 ms.
      last_level_ = now;
      if (state.engine && state.engine->recording()) {
        const float level = state.engine->input_level();
        emit_audio_level(app_, "widget", level);
        if (state.main_window_shown.load()) emit_audio_level(app_, "main", level);
      }
    }
    if (now - last_widget_ >= kWidgetPeriod) {
      last_widget_ = now;
      App& app = app_;
      app_.shell().post([&app] {
        if (auto s = app.state()) s->widget.with([](std::shared_ptr<WidgetView>& view) {
            if (view) view->widget_tick();
          });
      });
      // Copied out so the runtime lock is released before the cancel is emitted.
      const auto deadline = state.runtime.with([](const RuntimeState& r) { return r.capture_deadline; });
      if (deadline && now >= *deadline && state.commands) state.commands->emit_binding_captured_cancelled(app_);
    }
    if (now - last_screen_ >= kScreenPeriod) {
      last_screen_ = now;
      // With the setting off, full is false, so switching it off lifts an active suppression at
      // the next check.
      const bool hide = state.settings && state.settings->settings().widget.hide_in_fullscreen;
      const bool full = hide && state.screen && state.screen->foreground_fullscreen();
      if (full != fullscreen_) {
        fullscreen_ = full;
        App& app = app_;
        app_.shell().post([&app, full] {
          if (auto s = app.state()) s->widget.with([full](std::shared_ptr<WidgetView>& view) {
              if (view) view->set_fullscreen_suppressed(full);
            });
        });
      }
      if (state.screen) {
        auto key = platform::monitor_signature(state.screen->enum_monitors());
        if (key != monitor_key_) {
          monitor_key_ = std::move(key);
          refresh_screen_layout(app_);
        }
      }
    }
  }

  App& app_;
  PumpInputs in_;
  bool display_open_ = true;
  bool widget_open_ = true;
  ql::rt::MonoTime last_level_{}, last_widget_{}, last_screen_{};
  bool fullscreen_ = false;
  std::string monitor_key_;
};

}  // namespace

void pump_thread(App& app, PumpInputs inputs) { Pump(app, std::move(inputs)).run(); }

bool spawn_pump(App& app, PumpInputs inputs) {
  // Holding the inputs through a shared pointer keeps the closure copyable; its body moves them
  // out, so it may run only once.
  auto shared = std::make_shared<PumpInputs>(std::move(inputs));
  return app.spawn("ql-pump", [&app, shared] { pump_thread(app, std::move(*shared)); });
}

}  // namespace quillora::app
