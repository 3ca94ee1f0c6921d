/*
 * Connects the binding, status and capture ports to the shared state and the engine.
 * make_binding_parts checks for a bindings store, builds one object that owns the adapters, and
 * puts command hooks that share it into the state. Binding changes run through a single context of
 * store, runtime record, hook and outlets, and the outlets send the resulting events to the shell.
 * The adapters hold plain references to the app and the state, so both have to outlive them.
 */
#include "program/bindings_and_status.h"

#include <optional>
#include <string>

#include "account/state.h"
#include "app/account_events.h"
#include "app/bindings_runtime.h"
#include "app/tray.h"
#include "bindings/bindings_store.h"
#include "bindings/shortcuts.h"
#include "commands/binding_capture_commands.h"
#include "commands/bindings_commands.h"
#include "commands/status_commands.h"
#include "ipc/events.h"
#include "platform/linux/pulse_capture.h"
#include "program/engine_adapter.h"

namespace quillora::program {

namespace {

// Runs fn(hook) when the engine and its hook thread are there; false otherwise.
template <class F>
bool with_engine_hook(const app::AppState& state, F&& fn) {
  auto adapter = engine_adapter(state);
  // Kept apart from with_engine's own result, which is also true for an engine that has no hook.
  bool found = false;
  if (adapter)
    (void)adapter->with_engine([&](const ql::engine::Engine& e) {
      if (const ql::engine::HookHandle* hook = e.hook()) {
        fn(*hook);
        found = true;
      }
    });
  return found;
}

// Finds the engine anew on each call instead of keeping a pointer, so once the engine is taken out
// a status reads as empty and a command is dropped.
class EngineHook final : public bindings::HookAccess {
 public:
  explicit EngineHook(app::AppState& state) : state_(state) {}
  std::optional<bindings::HookStatus> status_snapshot() const override {
    std::optional<bindings::HookStatus> status;
    (void)with_engine_hook(state_, [&](const ql::engine::HookHandle& hook) { status = hook.status(); });
    return status;
  }
  void send_hook_config(const ql::engine::HookConfig& config) override {
    if (auto adapter = engine_adapter(state_))
      (void)adapter->with_engine([&](const ql::engine::Engine& e) { e.send_hook_command(config); });
  }
  void set_capture_mode(bool on) const {
    (void)with_engine_hook(state_, [&](const ql::engine::HookHandle& hook) {
      hook.send(ql::engine::hook::command::SetCapture{on});
    });
  }
  // True says only that a hook was there and was sent the command; the outcome of the reinstall is
  // not reported.
  bool reinstall(std::string reason) const {
    return with_engine_hook(state_, [&](const ql::engine::HookHandle& hook) {
      hook.send(ql::engine::hook::command::Reinstall{std::move(reason)});
    });
  }

 private:
  app::AppState& state_;
};

class StateStatusSource final : public ipc::StatusSource {
 public:
  StateStatusSource(app::AppState& state, const EngineHook& hook, std::shared_ptr<local::LocalEngines> engines)
      : state_(state), hook_(hook), engines_(std::move(engines)) {}

  ipc::VoiceChoice voice_choice() override {
    ipc::VoiceChoice choice;
    if (!state_.settings) return choice;
    const store::Voice voice = state_.settings->settings().voice;
    choice.engine = voice.engine;
    choice.local_tier = voice.local_tier;
    // An automatic language leaves choice.language empty, so a set value is a concrete code.
    if (!voice.language.is_auto()) choice.language = std::string(voice.language.code());
    return choice;
  }
  bool tier_usable(store::LocalTier tier, const std::optional<std::string>& language) override {
    if (!engines_) return false;
    return engines_->resolve_usable_tier(local::from_store_tier(tier), language).has_value();
  }
  std::optional<std::string> push_to_talk() override {
    if (!state_.bindings) return std::nullopt;
    // The action's enum value is the index, so the slots have to keep the order of BindingAction.
    return state_.bindings->slots_copy().slots[static_cast<size_t>(ql::engine::BindingAction::PushToTalk)];
  }
  std::optional<ql::engine::HookStatus> hook_status() override { return hook_.status_snapshot(); }
  ipc::RuntimeStatusView runtime_status() override {
    // The four fields are copied in one access to the record, so they belong to the same moment.
    return state_.runtime.with([](const app::RuntimeState& r) {
      return ipc::RuntimeStatusView{r.recording_started_at, r.pending_jobs, r.last_error, r.shortcuts_paused};
    });
  }

 private:
  app::AppState& state_;
  const EngineHook& hook_;
  std::shared_ptr<local::LocalEngines> engines_;
};

// One snapshot already taken, for the emitter.
class TakenSnapshot final : public ipc::BindingsSource {
 public:
  explicit TakenSnapshot(ipc::BindingsSnapshot snapshot) : snapshot_(std::move(snapshot)) {}
  ipc::BindingsSnapshot bindings_snapshot() override { return snapshot_; }

 private:
  ipc::BindingsSnapshot snapshot_;
};

class ProgramOutlets final : public bindings::BindingsOutlets {
 public:
  ProgramOutlets(app::App& app, ipc::StatusSource& status) : app_(app), status_(status) {}
  bool post_tray_pause_check(bool paused) override { return app::post_tray_pause_check(app_, paused); }
  void emit_bindings_changed(const bindings::BindingsSnapshot& snapshot) override {
    // Wraps the snapshot handed in, so the event carries exactly that one and not a later one read
    // again from the store.
    TakenSnapshot source(snapshot);
    ipc::emit_bindings_changed(app_.shell(), source);
  }
  void emit_status_changed() override { ipc::emit_status_changed(app_.shell(), status_, app_.clock()); }

 private:
  app::App& app_;
  ipc::StatusSource& status_;
};

class StateBindingParts;

// What the program's core calls: the tray's pause entry and the pump's end
// of an expired capture.
class ProgramCommandHooks final : public app::CommandHooks {
 public:
  explicit ProgramCommandHooks(std::shared_ptr<StateBindingParts> parts) : parts_(std::move(parts)) {}
  void emit_binding_captured_cancelled(app::App& app) override;
  void set_shortcuts_paused(app::App& app, bool paused) override;

 private:
  // Shared with the caller of make_binding_parts: the parts live until both the state's hooks and
  // that caller let go.
  std::shared_ptr<StateBindingParts> parts_;
};

class StateBindingParts final : public BindingParts {
 public:
  // Dereferences state.bindings, so the caller has to check it first. Members are built in the
  // order of their declaration, whatever this list says: hook_ before status_, status_ before
  // outlets_, and all of them before context_, because the later ones are given the earlier ones.
  // Moving a field can hand out an object that is not yet constructed.
  StateBindingParts(app::App& app, app::AppState& state, std::shared_ptr<local::LocalEngines> engines)
      : app_(app),
        runtime_(state),
        hook_(state),
        status_(state, hook_, std::move(engines)),
        stats_(app),
        outlets_(app, status_),
        context_{*state.bindings, runtime_, hook_, outlets_, store::StoreContext{state.log, &app.clock()}},
        snapshots_(context_),
        capture_hook_(make_capture_hook()),
        capture_(app, capture_hook_) {}

  ipc::StatusSource& status() override { return status_; }
  ipc::StatsSource& stats() override { return stats_; }
  ipc::BindingsSource& bindings() override { return snapshots_; }
  ipc::CaptureSource& capture() override { return capture_; }

  void register_commands(ipc::CommandDispatch& dispatch) override {
    commands::register_bindings_commands(dispatch, context_);
    commands::register_binding_capture_commands(dispatch, app_, capture_hook_, capture_);
  }

  void set_paused(bool paused) { bindings::set_shortcuts_paused(context_, paused); }
  void end_capture() { ipc::emit_binding_captured(app_.shell(), capture_, std::nullopt); }

 private:
  // The callbacks capture this, so they are valid only while the object stays at its address. The
  // hook configuration is computed from context_ on each call, so a resend carries the bindings as
  // they are then.
  commands::CaptureHook make_capture_hook() {
    commands::CaptureHook h;
    h.status = [this] { return hook_.status_snapshot(); };
    h.set_capture_mode = [this](bool on) { hook_.set_capture_mode(on); };
    h.send_hook_config = [this] { hook_.send_hook_config(bindings::hook_config_from_state(context_)); };
    h.reinstall = [this](std::string reason) { return hook_.reinstall(std::move(reason)); };
    return h;
  }

  app::App& app_;
  app::StateBindingsRuntime runtime_;
  EngineHook hook_;
  StateStatusSource status_;
  commands::AppStatsSource stats_;
  ProgramOutlets outlets_;
  bindings::BindingsContext context_;
  commands::ContextBindingsSource snapshots_;
  commands::CaptureHook capture_hook_;
  commands::RuntimeCaptureSource capture_;
};

void ProgramCommandHooks::emit_binding_captured_cancelled(app::App&) { parts_->end_capture(); }
void ProgramCommandHooks::set_shortcuts_paused(app::App&, bool paused) { parts_->set_paused(paused); }

}  // namespace

std::shared_ptr<BindingParts> make_binding_parts(app::App& app, std::shared_ptr<local::LocalEngines> engines) {
  auto state = app.state();
  // Returning here leaves the state's command hooks as they were.
  if (!state || !state->bindings) return nullptr;
  auto parts = std::make_shared<StateBindingParts>(app, *state, std::move(engines));
  state->commands = std::make_shared<ProgramCommandHooks>(parts);
  return parts;
}

std::function<commands::DeviceRows()> pulse_device_lister() {
  return commands::facility_device_lister(std::make_shared<ql::engine::platform::linux_pulse::PulseCaptureFacility>());
}

ipc::AccountStatus state_account_status(app::App& app) {
  auto state = app.state();
  // A default status stands both for a state that is not registered and for one without an
  // account.
  if (!state || !state->account) return {};
  return app::account_status_of(account::view_snapshot(*state->account));
}

}  // namespace quillora::program
