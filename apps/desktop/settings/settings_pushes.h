#pragma once
// Where a saved settings change is pushed on: the engine, the widget window,
// start at login, the local recognition service and the pages. The program
// wires the real ones at start-up; tests record the calls.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "records/engine_records.h"
#include "runtime/channel.h"
#include "store/settings.h"
#include "store/settings_json.h"

namespace quillora::settings {

// What apply_widget_settings receives: the six widget values and reduceMotion.
struct WidgetSettingsPush {
  store::Widget widget;
  store::ReduceMotion reduce_motion = store::ReduceMotion::System;
  bool operator==(const WidgetSettingsPush&) const = default;
};

class SettingsPushTargets {
 public:
  virtual ~SettingsPushTargets() = default;
  // EngineCommand ApplySettings on the engine's command channel, never waiting;
  // a full or closed channel drops it.
  virtual void send_recorder_settings(const ql::engine::RecorderSettings& settings) = 0;
  // Posts apply_widget_settings to the event-loop thread; a failed post is ignored.
  virtual void post_widget_settings(const WidgetSettingsPush& push) = 0;
  // apply_autostart; true on success.
  virtual bool apply_autostart(bool enabled, bool hidden) = 0;
  // A shorter history retention: the takes store drops the takes older than it
  // and announces "takes-changed".
  virtual void apply_history_retention(store::HistoryRetention retention) = 0;
  // The local recognition service: preload the current tier, whether a model
  // download runs, and release on thread "ql-local-release" (a failed start is ignored).
  virtual void preload_current_tier() = 0;
  virtual bool has_active_downloads() = 0;
  virtual void start_local_release() = 0;
  // "engines-changed", "status-changed" and "settings-changed" to the pages.
  virtual void emit_engines_changed() = 0;
  virtual void emit_status_changed() = 0;
  virtual void emit_settings_changed(const store::SettingsView& view) = 0;
};

// Pushes that go nowhere: for tools and tests that save settings only.
class IgnoredPushTargets : public SettingsPushTargets {
 public:
  void send_recorder_settings(const ql::engine::RecorderSettings&) override {}
  void post_widget_settings(const WidgetSettingsPush&) override {}
  bool apply_autostart(bool, bool) override { return true; }
  void apply_history_retention(store::HistoryRetention) override {}
  void preload_current_tier() override {}
  bool has_active_downloads() override { return false; }
  void start_local_release() override {}
  void emit_engines_changed() override {}
  void emit_status_changed() override {}
  void emit_settings_changed(const store::SettingsView&) override {}
};

// Real pieces for the program's push targets.

// ApplySettings with try_send; false when the channel was full or closed.
bool send_apply_settings(const ql::rt::Sender<ql::engine::EngineCommand>& commands,
                         const ql::engine::RecorderSettings& settings);

// apply_autostart on the XDG entry <identifier>.desktop for the running program.
bool apply_xdg_autostart(std::string_view identifier, bool enabled, bool hidden);

}  // namespace quillora::settings
