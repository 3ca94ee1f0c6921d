/*
 * Builds the tier catalog and steers the local engines through the LocalEngines interface, turning
 * their failures into IPC errors. Status and download answer directly, control actions and the
 * unload run as blocking parts, and a reload goes to its own thread, whose failures show up as a
 * broken mark, a log line and an event. Answers that carry a tier row read the chosen tier from
 * the settings when the row is built, so a row sent after setDefault reflects the new choice.
 */
#include "commands/engines_commands.h"

#include <array>

#include "ipc/event_writers.h"
#include "ipc/json_writer.h"
#include "local/local_tiers.h"
#include "settings/settings_store.h"
#include "store/io_failure.h"

namespace quillora::commands {

namespace {

// Holds only the fixed hints of a local tier; download size and languages are asked from the local
// tier functions when the catalog is written.
struct CatalogRow {
  store::TierId id;
  uint8_t speed, accuracy;
  bool live, detects_language, beta;
  uint32_t min_ram_gb;
};

// The order here is the order of the answer. Values follow the struct: LocalLive reads speed 3,
// accuracy 2, live, detects the language, beta, 4 GB. Keep the array size equal to the number of
// rows, since missing ones would be filled with zeros without a compile error.
constexpr std::array<CatalogRow, 5> kLocalRows{{
    {store::TierId::LocalEnglish, 3, 3, true, false, false, 4},
    {store::TierId::LocalLive, 3, 2, true, true, true, 4},
    {store::TierId::LocalLite, 3, 1, false, true, false, 4},
    {store::TierId::LocalStandard, 2, 3, false, false, false, 8},
    {store::TierId::LocalPro, 1, 3, false, false, false, 16},
}};

// Before the settings are loaded, the default of a fresh Settings stands in, so callers have a
// tier to compare with.
store::LocalTier chosen_tier(const app::AppState& state) {
  return state.settings ? state.settings->settings().voice.local_tier : store::Settings{}.voice.local_tier;
}

std::string tier_state_answer(const ipc::TierState& tier) {
  ipc::JsonWriter out;
  ipc::write_tier_state(tier, out);
  return out.take();
}

}  // namespace

// Needs neither app state nor engines, so it can answer before the app is ready.
std::string engines_catalog() {
  ipc::JsonWriter out;
  out.begin_array();
  // The cloud row carries the same keys as the local rows, with a null size and an empty language
  // list, so a reader can parse each row alike.
  out.begin_object();
  out.key("id").raw(ipc::tier_id_json(store::TierId::Cloud));
  out.key("kind").string("cloud");
  out.key("sizeBytes").null();
  out.key("speedHint").unsigned_number(3);
  out.key("accuracyHint").unsigned_number(3);
  out.key("live").boolean(false);
  out.key("languages").begin_array().end_array();
  out.key("detectsLanguage").boolean(false);
  out.key("beta").boolean(false);
  out.key("requiresSignIn").boolean(true);
  out.key("usesCredits").boolean(true);
  out.key("minRamGb").unsigned_number(0);
  out.end_object();
  for (const CatalogRow& row : kLocalRows) {
    // Dereferenced without a test: a tier added to kLocalRows must also be known to from_tier_id.
    const local::LocalTier tier = *local::from_tier_id(row.id);
    out.begin_object();
    out.key("id").raw(ipc::tier_id_json(row.id));
    out.key("kind").string("local");
    out.key("sizeBytes").unsigned_number(local::tier_download_bytes(tier));
    out.key("speedHint").unsigned_number(row.speed);
    out.key("accuracyHint").unsigned_number(row.accuracy);
    out.key("live").boolean(row.live);
    out.key("languages").begin_array();
    for (std::string_view code : local::tier_languages(tier)) out.string(code);
    out.end_array();
    out.key("detectsLanguage").boolean(row.detects_language);
    out.key("beta").boolean(row.beta);
    out.key("requiresSignIn").boolean(false);
    out.key("usesCredits").boolean(false);
    out.key("minRamGb").unsigned_number(row.min_ram_gb);
    out.end_object();
  }
  out.end_array();
  return out.take();
}

// Passes false for raise_revision, because asking for the state is not a change of it.
ipc::Answer engines_local_status(app::AppState& state, LocalEngines& engines) {
  const store::LocalTier default_tier = chosen_tier(state);
  ipc::JsonWriter out;
  ipc::write_engines_state(engines.engines_snapshot(default_tier, false), out);
  return out.take();
}

namespace {

store::IpcError no_downloads() {
  return store::ipc_error(store::IpcErrorCode::Unsupported, "downloads are not available in this build");
}

}  // namespace

ipc::Answer engines_local_download(app::AppState& state, LocalEngines& engines, store::LocalTier tier) {
  const auto client = local::from_store_tier(tier);
  // The file check comes before the question of downloads, so a build without them still answers
  // with the row of an installed tier, and an installed tier is not fetched again.
  if (engines.check_tier_files(client) != sidecar::TierFileState::Installed) {
    if (!engines.downloads_available()) return no_downloads();
    engines.start_download(client);
  }
  // start_download does not wait, so this row shows the tier as it stands right after the start,
  // not the finished download.
  return tier_state_answer(engines.tier_row(tier, chosen_tier(state)));
}

void engines_reload(app::App& app, LocalEngines& engines, pipeline::PipelineEvents& events, local::LocalTier tier) {
  std::optional<local::LocalError> failed;
  // Here even a gone service counts as a failed unload and ends the reload, unlike in delete_tier
  // and engines_runtime_unload, which accept it.
  const sidecar::LocalResult<sidecar::Unit> unloaded = engines.unload_current();
  if (!unloaded.ok()) {
    failed = unloaded.error;
  } else if (const sidecar::LocalResult<local::Device> loaded = engines.ensure_tier(tier); !loaded.ok()) {
    failed = loaded.error;
  }
  // A successful reload sends no event from here.
  if (!failed) return;
  // A gone service is marked and logged as RuntimeMissing; other codes pass through as they are.
  const local::LocalError code = *failed == local::kServiceGone ? local::LocalError::RuntimeMissing : *failed;
  engines.mark_tier_broken(tier, code);
  app.log("local", "reloadFailed",
          {{"tier", std::string(ql::local::tier_text(tier))}, {"code", std::string(ql::local::local_error_text(code))}});
  // Sent after the mark is set, so a listener that asks for the state again finds it.
  events.engines_changed();
}

namespace {

// model_codes decides how a missing or invalid model is told: ModelMissing becomes
// ModelNotInstalled for the runtime unload, which passes true, but EngineUnavailable for a tier
// delete, which passes false. Codes without a case of their own end as EngineUnavailable too.
store::IpcError unload_refusal(local::LocalError code, std::string_view message, bool model_codes) {
  using store::IpcErrorCode;
  switch (code) {
    case local::LocalError::Timeout:
      return store::ipc_error(IpcErrorCode::LocalTimeout, message);
    case local::LocalError::Cancelled:
      return store::ipc_error(IpcErrorCode::Cancelled, message);
    case local::LocalError::ModelInvalid:
    case local::LocalError::ModelMissing:
      if (model_codes) return store::ipc_error(IpcErrorCode::ModelNotInstalled, message);
      break;
    default:
      break;
  }
  return store::ipc_error(IpcErrorCode::EngineUnavailable, message);
}

// Removes the tier's own model file unless a transcription uses the tier;
// while the file goes, no new take starts with the tier.
std::optional<store::IpcError> delete_tier(app::App& app, const EngineCommandPorts& ports, local::LocalTier tier) {
  LocalEngines& engines = *ports.engines;
  // A refused begin returns at once with no matching end, because the tier was never set aside.
  if (!engines.begin_tier_delete(tier))
    return store::ipc_error(store::IpcErrorCode::Busy, "a take is being transcribed with this tier");
  // From here errors are collected instead of returned, so that end_tier_delete runs after a
  // failure as well. An early return would leave the tier counted as not installed for new takes.
  std::optional<store::IpcError> refused;
  // Only this tier is unloaded; another loaded tier stays in place. The unload comes before the
  // removal so that the service no longer holds the model when its file goes.
  if (engines.loaded_tier() == tier) {
    const sidecar::LocalResult<sidecar::Unit> unloaded = engines.unload_current();
    // A gone service has nothing loaded, so the delete goes on.
    if (!unloaded.ok() && unloaded.error != local::kServiceGone)
      refused = unload_refusal(unloaded.error, "the tier could not be unloaded", false);
  }
  if (!refused) {
    // The error code tests true only on failure. A file already gone is no failure, so deleting a
    // tier twice succeeds.
    if (const std::error_code ec = engines.remove_model_file(tier))
      refused = store::ipc_error_storage(store::io_failure_from_errno(ec.value()));
  }
  engines.end_tier_delete(tier);
  if (refused) return refused;
  // Cleared only once the file is gone: a refused delete keeps the mark, and a later download
  // starts without it.
  engines.clear_tier_broken(tier);
  app.log("local", "tierDeleted", {{"tier", std::string(ql::local::tier_text(tier))}});
  if (ports.events) {
    ports.events->engines_changed();
    ports.events->status_changed();
  }
  return std::nullopt;
}

// setDefault of an installed tier: the settings patch at the revision read now.
std::optional<store::IpcError> make_default(app::App& app, app::AppState& state, const EngineCommandPorts& ports,
                                            local::LocalTier tier) {
  if (!state.settings) return store::ipc_error(store::IpcErrorCode::Internal, "the settings are not loaded");
  const uint32_t revision = state.settings->view().revision;
  // update_settings needs a target to push to; without a configured one the pushes go to this
  // local object, which has to live until the call returns.
  settings::IgnoredPushTargets ignored;
  settings::SettingsPushTargets& targets = ports.pushes ? *ports.pushes : ignored;
  // The patch names voice.localTier and no other setting.
  const nlohmann::json patch = {{"voice", {{"localTier", std::string(ql::local::tier_text(tier))}}}};
  const store::StoreContext ctx{state.log, &app.clock()};
  store::IpcResult<store::SettingsView> updated = settings::update_settings(*state.settings, targets, patch, revision, ctx);
  if (!updated.ok()) return updated.error();
  return std::nullopt;
}

}  // namespace

store::IpcResult<ipc::TierState> engines_local_control_blocking(app::App& app, const EngineCommandPorts& ports,
                                                                store::LocalTier tier,
                                                                ipc::EngineControlAction action) {
  auto state = app.state();
  if (!state || !ports.engines)
    return store::ipc_error_not_ready();
  LocalEngines& engines = *ports.engines;
  const auto client = local::from_store_tier(tier);
  // Only setDefault and delete can set this. Download actions return nothing, so their effect is
  // visible only through the row at the end.
  std::optional<store::IpcError> refused;
  switch (action) {
    case ipc::EngineControlAction::SetDefault:
      // For a tier not yet installed, setDefault goes to the download side and no setting is
      // written here; an installed one is saved as the default at once.
      if (engines.check_tier_files(client) != sidecar::TierFileState::Installed) {
        if (!engines.downloads_available()) return no_downloads();
        engines.download_action(client, action);
      } else {
        refused = make_default(app, *state, ports, client);
      }
      break;
    case ipc::EngineControlAction::Verify:
      // Drops the broken mark first and then announces it, so the row below and any listener see
      // the tier without the mark.
      engines.clear_tier_broken(client);
      if (ports.events) ports.events->engines_changed();
      break;
    case ipc::EngineControlAction::Delete:
      refused = delete_tier(app, ports, client);
      break;
    case ipc::EngineControlAction::Pause:
    case ipc::EngineControlAction::Resume:
    case ipc::EngineControlAction::Cancel:
      engines.download_action(client, action);
      break;
  }
  if (refused) return std::move(*refused);
  // The chosen tier is read again after the action; a value taken at the top would still name the
  // old default after setDefault.
  return engines.tier_row(tier, chosen_tier(*state));
}

ipc::Answer engines_runtime_reload(app::App& app, const EngineCommandPorts& ports) {
  auto state = app.state();
  if (!state || !ports.engines)
    return store::ipc_error_not_ready();
  // Any tier in use blocks the reload, not just the selected one, since the reload starts by
  // unloading whatever is loaded.
  if (ports.engines->has_tier_in_use())
    return store::ipc_error(store::IpcErrorCode::Busy, "a take is being transcribed");
  const auto tier = local::from_store_tier(chosen_tier(*state));
  // Checked before the thread starts, while the caller can still get the error as the answer.
  if (ports.engines->check_tier_files(tier) != sidecar::TierFileState::Installed)
    return store::ipc_error(store::IpcErrorCode::ModelNotInstalled, "the selected tier is not installed");
  // engines_reload needs an event target, so no thread starts without one. The thread holds its
  // own shared pointers to the engines and events, but only a reference to app.
  if (ports.events) {
    // A thread that cannot be started is ignored: the runtime stays as it is.
    (void)app.spawn("ql-local-reload", [&app, engines = ports.engines, events = ports.events, tier] {
      engines_reload(app, *engines, *events, tier);
    });
  }
  // Read without waiting for the thread, so it may still describe the runtime before the reload.
  ipc::JsonWriter out;
  ipc::write_runtime_health(ports.engines->runtime_health(), out);
  return out.take();
}

// Works without the app state because no setting is consulted.
ipc::Answer engines_runtime_unload(const EngineCommandPorts& ports) {
  if (!ports.engines) return store::ipc_error_not_ready();
  if (ports.engines->has_tier_in_use())
    return store::ipc_error(store::IpcErrorCode::Busy, "a take is being transcribed");
  const sidecar::LocalResult<sidecar::Unit> unloaded = ports.engines->unload_current();
  // A gone service counts as unloaded, and the answer is then its current health.
  if (!unloaded.ok() && unloaded.error != local::kServiceGone)
    return unload_refusal(unloaded.error, "the runtime could not unload", true);
  ipc::JsonWriter out;
  ipc::write_runtime_health(ports.engines->runtime_health(), out);
  return out.take();
}

void register_engine_commands(ipc::CommandDispatch& dispatch, app::App& app, EngineCommandPorts ports) {
  // Handlers and blocking parts share one copy of the ports, which lives until the last of them is
  // gone.
  auto shared = std::make_shared<EngineCommandPorts>(std::move(ports));
  auto not_ready = [] {
    return ipc::Answer(store::ipc_error_not_ready());
  };
  dispatch.set_body("engines_catalog", [](const ipc::CommandContext&) -> ipc::BodyStep {
    return ipc::Answer(engines_catalog());
  });
  dispatch.set_body("engines_local_status", [&app, shared, not_ready](const ipc::CommandContext&) -> ipc::BodyStep {
    // The local pointer keeps the state alive while the call below works on a reference to it.
    auto state = app.state();
    if (!state || !shared->engines) return not_ready();
    return engines_local_status(*state, *shared->engines);
  });
  dispatch.set_body("engines_local_download", [&app, shared, not_ready](const ipc::CommandContext& c) -> ipc::BodyStep {
    auto state = app.state();
    if (!state || !shared->engines) return not_ready();
    return engines_local_download(*state, *shared->engines, c.args.choice_as<store::LocalTier>("tierId"));
  });
  dispatch.set_body("engines_local_control", [&app, shared](const ipc::CommandContext& c) -> ipc::BodyStep {
    // Arguments are read now and captured by value, because the blocking part runs later and does
    // not hold the context.
    const auto tier = c.args.choice_as<store::LocalTier>("tierId");
    const auto action = c.args.choice_as<ipc::EngineControlAction>("action");
    return ipc::BlockingPart{[&app, shared, tier, action]() -> ipc::Answer {
                               store::IpcResult<ipc::TierState> r =
                                   engines_local_control_blocking(app, *shared, tier, action);
                               if (!r.ok()) return r.error();
                               return tier_state_answer(r.value());
                             },
                             nullptr};
  });
  dispatch.set_body("engines_local_runtime_action", [&app, shared](const ipc::CommandContext& c) -> ipc::BodyStep {
    // Reload can answer from the body, as its waiting happens on its own thread; unload waits for
    // the service and so becomes a blocking part. An action other than Reload means unload.
    if (c.args.choice_as<ipc::RuntimeAction>("action") == ipc::RuntimeAction::Reload)
      return engines_runtime_reload(app, *shared);
    return ipc::BlockingPart{[shared]() -> ipc::Answer { return engines_runtime_unload(*shared); }, nullptr};
  });
}

}  // namespace quillora::commands
