/*
 * Connects the local recognition service, the model keeper, the model downloads and the live text
 * to the running app. add_local_parts fills start-up's hooks with closures that look the parts up
 * in the slot when they run, so the hooks can be set before the parts exist. Each download event
 * gets its own ProgramDownloadHost, which logs, sends window events, saves the default tier or
 * triggers the keeper. For live text, start_live_manager runs a thread on the receiving end of a
 * tap channel and gives the engine the sending end; text returns through the posted widget.
 */
#include "program/local_recognition.h"

#include "ipc/events.h"
#include "pipeline/take_status.h"
#include "program/engine_adapter.h"
#include "records/channels.h"
#include "settings/settings_store.h"
#include "store/enum_text.h"

namespace quillora::program {

namespace {

constexpr const char* kLiveThread = "ql-live";
constexpr const char* kLocalProgressEvent = "engines-local-progress";

// Runs a step of the widget's live text on the widget view, if there is one.
class StateLiveWidget final : public live::LiveWidget {
 public:
  explicit StateLiveWidget(app::App& app) : app_(app) {}
  void live_begin(uint64_t capture_id) override {
    with_view([&](app::WidgetView& v) { v.begin_live_text(capture_id); });
  }
  // The view takes the id last and the texts as string views, which stay valid because the step
  // finishes before this call returns.
  void live_update(uint64_t capture_id, const std::string& committed, const std::string& tentative) override {
    with_view([&](app::WidgetView& v) { v.update_live_text(committed, tentative, capture_id); });
  }
  void live_end(uint64_t capture_id) override {
    with_view([&](app::WidgetView& v) { v.end_live_text(capture_id); });
  }

 private:
  // Checks and uses the view within one widget.with call, so it cannot be replaced between the
  // two. Without a state or a view the step is dropped silently.
  template <class F>
  void with_view(F&& step) {
    auto state = app_.state();
    if (!state) return;
    state->widget.with([&](std::shared_ptr<app::WidgetView>& view) {
      if (view) step(*view);
    });
  }
  app::App& app_;
};

}  // namespace

std::function<local::lifecycle::VoiceModelChoice()> voice_reader(std::shared_ptr<settings::SettingsStore> settings) {
  return [settings = std::move(settings)] {
    local::lifecycle::VoiceModelChoice choice;
    if (!settings) return choice;
    // One copy serves all three fields; separate reads could pair the engine from before a change
    // with the tier from after it.
    const store::Voice voice = settings->settings().voice;
    choice.engine = voice.engine;
    choice.local_tier = voice.local_tier;
    // An automatic language leaves the field at its default instead of storing a code for it.
    if (!voice.language.is_auto()) choice.language = std::string(voice.language.code());
    return choice;
  };
}

// The context keeps a plain pointer to the app's clock and a reference to the app, so the app must
// outlive it. The engines are shared and stay alive with it.
local::lifecycle::LifecycleContext lifecycle_context(app::App& app, std::shared_ptr<local::LocalEngines> engines) {
  local::lifecycle::LifecycleContext ctx;
  ctx.engines = [engines] { return engines; };
  if (auto state = app.state()) ctx.log = state->log;
  ctx.clock = &app.clock();
  ctx.emit_engines_changed = [&app, engines] { ipc::emit_engines_changed(app.shell(), engines.get()); };
  return ctx;
}

// Requests no load itself: that takes a later trigger or trigger_after_startup, and callers must
// check for a null keeper first.
std::shared_ptr<local::lifecycle::ModelKeeper> start_model_keeper(app::App& app,
                                                                  std::shared_ptr<local::LocalEngines> engines) {
  auto state = app.state();
  if (!state || !engines || !engines->client()) return nullptr;
  auto control = local::lifecycle::client_model_control(engines->client());
  return std::make_shared<local::lifecycle::ModelKeeper>(lifecycle_context(app, engines), std::move(control),
                                                         voice_reader(state->settings));
}

void ProgramDownloadHost::log(std::string_view category, std::string_view event, const nlohmann::ordered_json& data) {
  if (auto state = app_.state()) log::log_event_ordered(state->log, category, event, data, app_.clock());
}

void ProgramDownloadHost::emit_engines_changed() {
  ipc::emit_engines_changed(app_.shell(), parts_ ? parts_->engines.get() : nullptr);
}

void ProgramDownloadHost::emit_local_progress(const nlohmann::ordered_json& payload) {
  ipc::send_event(app_.shell(), "main", kLocalProgressEvent, payload.dump());
}

void ProgramDownloadHost::emit_status_changed() {
  if (parts_ && parts_->events) parts_->events->status_changed();
}

// Tier and revision come from the same settings copy, so the revision can serve as the expected
// one when the tier is then changed. Without settings both keep their defaults.
local::downloads::DownloadHost::TierSetting ProgramDownloadHost::current_tier_setting() {
  TierSetting out;
  auto state = app_.state();
  if (!state || !state->settings) return out;
  const store::Settings settings = state->settings->settings();
  out.local_tier = local::from_store_tier(settings.voice.local_tier);
  out.revision = settings.revision;
  return out;
}

// Returns nothing on success and the error code's text on failure. Saving through update_settings
// with the program's pushes sends the change to the same targets as any other settings change.
std::optional<std::string> ProgramDownloadHost::set_default_tier(local::LocalTier tier, uint64_t expected_revision) {
  auto state = app_.state();
  if (!state || !state->settings) return std::string(store::enum_text(store::IpcErrorCode::Internal));
  // The nested braces make an object within an object, {"voice": {"localTier": "..."}}, so the
  // patch names this one field.
  const nlohmann::json patch = {{"voice", {{"localTier", std::string(ql::local::tier_text(tier))}}}};
  auto pushes = make_push_targets(app_, parts_);
  const auto saved = settings::update_settings(*state->settings, *pushes, patch,
                                               static_cast<uint32_t>(expected_revision), pipeline::store_context(app_));
  if (saved.ok()) return std::nullopt;
  return std::string(store::enum_text(saved.error().code));
}

void ProgramDownloadHost::preload_current_tier() {
  if (parts_ && parts_->keeper) parts_->keeper->trigger();
}

std::shared_ptr<live::LiveWidget> state_live_widget(app::App& app) { return std::make_shared<StateLiveWidget>(app); }

// The registry pointer built here shares ownership of the pipeline while pointing at its live
// part, so the context held by the thread keeps the pipeline alive.
bool start_live_manager(app::App& app, const ProgramParts& parts,
                        const std::function<void(ql::rt::Sender<ql::engine::TapMessage>)>& install_tap) {
  auto state = app.state();
  if (!state || !parts.engines || !parts.pipeline) return false;
  live::LiveContext ctx;
  ctx.engines = parts.engines;
  // The pipeline's own registry: it takes each session when the recording stops.
  ctx.registry = std::make_shared<live::LiveRegistry>(
      std::shared_ptr<live::LiveRegistry::Shared>(parts.pipeline, &parts.pipeline->live()));
  ctx.read_voice = voice_reader(state->settings);
  // The manager runs on its own thread but the view belongs to the event-loop thread, hence the
  // posting wrapper around the state's widget.
  ctx.widget = std::make_shared<live::PostedLiveWidget>(app.shell(), state_live_widget(app));
  ctx.emit_live_text = [&app](ipc::LiveText text) { ipc::emit_live_text(app.shell(), std::move(text)); };
  ctx.log = state->log;
  ctx.clock = &app.clock();

  auto [tap_tx, tap_rx] = ql::rt::bounded<ql::engine::TapMessage>(ql::engine::kAudioTapCapacity);
  const bool started = app.spawn(kLiveThread, [ctx, tap = std::move(tap_rx)]() mutable {
    live::manager_body(ctx, std::move(tap));
  });
  if (!started) {
    app.log("live", "forwarderFailed");
    return false;
  }
  // Handed over only once the thread has started, so the engine never gets a channel that nobody
  // will read.
  if (install_tap) install_tap(std::move(tap_tx));
  return true;
}

void add_local_parts(app::StartupParts& startup, std::shared_ptr<PartsSlot> slot) {
  startup.sidecar_event = [slot](app::App& app, const sidecar::SidecarEvent& event) {
    auto parts = slot->get();
    if (!parts || !parts->engines) return;  // nothing to report to before the parts exist
    local::lifecycle::on_sidecar_event(lifecycle_context(app, parts->engines), event);
  };
  startup.download_event = [slot](app::App& app, const models::fetch::DownloadEvent& event) {
    auto parts = slot->get();
    if (!parts || !app.state()) return;
    ProgramDownloadHost host(app, std::move(parts));
    local::downloads::on_download_event(host, event);
  };
  startup.start_preload = [slot](app::App&) {
    if (auto parts = slot->get(); parts && parts->keeper) parts->keeper->trigger_after_startup();
  };
  startup.start_live = [slot](app::App& app) {
    auto parts = slot->get();
    if (!parts) return;
    auto state = app.state();
    // Without an adapter the manager still starts, but the tap's sending end is simply destroyed
    // in the closure below.
    auto adapter = state ? engine_adapter(*state) : nullptr;
    (void)start_live_manager(app, *parts, [adapter](ql::rt::Sender<ql::engine::TapMessage> tap) {
      if (adapter)
        (void)adapter->with_engine([&](const ql::engine::Engine& e) { e.set_audio_tap(std::move(tap)); });
    });
  };
}

// Uses trigger, not trigger_after_startup as the start-up hook does, because start-up is long over
// here.
std::function<void(app::App&)> local_preload(std::shared_ptr<PartsSlot> slot) {
  return [slot = std::move(slot)](app::App&) {
    if (auto parts = slot->get(); parts && parts->keeper) parts->keeper->trigger();
  };
}

}  // namespace quillora::program
