/*
 * Delivers a saved settings change to the engine, the widget, the autostart entry, the take
 * history, the model keeper and the windows. Targets that need the state or one of the parts check
 * for it when called, so the set can be built with null parts and picks up the state as it is at
 * that moment.
 */
#include "program/push_targets.h"

#include "config/app_config.h"
#include "ipc/events.h"
#include "program/engine_adapter.h"
#include "program/floating_widget.h"
#include "store/settings_json.h"

namespace quillora::program {

namespace {

// Where a saved settings change goes in this program.
class ProgramPushTargets final : public settings::SettingsPushTargets {
 public:
  ProgramPushTargets(app::App& app, std::shared_ptr<ProgramParts> parts) : app_(app), parts_(std::move(parts)) {}

  void send_recorder_settings(const ql::engine::RecorderSettings& recorder) override {
    // Both results are ignored: with no engine to take the command, the settings stay saved and
    // this push is lost.
    if (auto adapter = engine()) {
      (void)adapter->with_engine([&](const ql::engine::Engine& engine) {
        (void)engine.send_command(ql::engine::command::ApplySettings{recorder});
      });
    }
  }
  void post_widget_settings(const settings::WidgetSettingsPush& push) override {
    // The program:: prefix is required. Without it the name would resolve to this member function,
    // which hides the free one.
    program::post_widget_settings(app_, push);
  }
  bool apply_autostart(bool enabled, bool hidden) override {
    return settings::apply_xdg_autostart(config::builtin_config().identity.identifier, enabled, hidden);
  }
  void apply_history_retention(store::HistoryRetention retention) override {
    auto state = app_.state();
    if (!state) return;
    const store::StoreContext ctx{state->log, &app_.clock()};
    // The takes are held only while expired ones are dropped; the event goes out afterwards, and
    // only if the count is above zero, so an unchanged history causes no reload.
    const size_t dropped =
        state->takes.with([&](store::TakesStore& t) { return store::drop_expired_takes(t, retention, ctx); });
    if (dropped > 0) ipc::emit_takes_changed(app_.shell(), ipc::TakesChangedReason::Deleted);
  }
  void preload_current_tier() override {
    if (parts_ && parts_->keeper) parts_->keeper->trigger();
  }
  bool has_active_downloads() override {
    auto state = app_.state();
    return state && state->downloads && state->downloads->downloads_active();
  }
  // The keeper unloads once it sees the engine is no longer local and no tier is in use.
  void start_local_release() override {
    if (parts_ && parts_->keeper) parts_->keeper->trigger();
  }
  void emit_engines_changed() override {
    ipc::emit_engines_changed(app_.shell(), parts_ ? parts_->engines.get() : nullptr);
  }
  void emit_status_changed() override {
    if (parts_ && parts_->bindings) ipc::emit_status_changed(app_.shell(), parts_->bindings->status(), app_.clock());
  }
  void emit_settings_changed(const store::SettingsView& view) override {
    std::string payload;
    store::write_settings_view(view, payload);
    ipc::send_event(app_.shell(), "main", "settings-changed", std::move(payload));
  }

 private:
  std::shared_ptr<EngineAdapter> engine() const {
    auto state = app_.state();
    return state ? engine_adapter(*state) : nullptr;
  }
  app::App& app_;
  std::shared_ptr<ProgramParts> parts_;
};

}  // namespace

std::shared_ptr<settings::SettingsPushTargets> make_push_targets(app::App& app, std::shared_ptr<ProgramParts> parts) {
  return std::make_shared<ProgramPushTargets>(app, std::move(parts));
}

}  // namespace quillora::program
