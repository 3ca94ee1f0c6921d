#include "commands/engines_commands.h"

#include <array>

#include "ipc/event_writers.h"
#include "ipc/json_writer.h"
#include "local/local_tiers.h"

namespace quillora::commands {

namespace {

struct CatalogRow {
  store::TierId id;
  uint8_t speed, accuracy;
  bool live, detects_language, beta;
  uint32_t min_ram_gb;
};

constexpr std::array<CatalogRow, 5> kLocalRows{{
    {store::TierId::LocalEnglish, 3, 3, true, false, false, 4},
    {store::TierId::LocalLive, 3, 2, true, true, true, 4},
    {store::TierId::LocalLite, 3, 1, false, true, false, 4},
    {store::TierId::LocalStandard, 2, 3, false, false, false, 8},
    {store::TierId::LocalPro, 1, 3, false, false, false, 16},
}};

local::LocalTier client_tier(store::TierId id) { return static_cast<local::LocalTier>(static_cast<uint8_t>(id) - 2); }

store::LocalTier chosen_tier(const app::AppState& state) {
  return state.settings ? state.settings->settings().voice.local_tier : store::Settings{}.voice.local_tier;
}

std::string tier_state_answer(const ipc::TierState& tier) {
  ipc::JsonWriter out;
  ipc::write_tier_state(tier, out);
  return out.take();
}

}  // namespace

std::string engines_catalog() {
  ipc::JsonWriter out;
  out.begin_array();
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
    const local::LocalTier tier = client_tier(row.id);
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

ipc::Answer engines_local_status(app::AppState& state, LocalEngines& engines) {
  const store::LocalTier default_tier = chosen_tier(state);
  ipc::JsonWriter out;
  ipc::write_engines_state(engines.engines_snapshot(default_tier, false), out);
  return out.take();
}

ipc::Answer engines_local_download(app::AppState& state, LocalEngines& engines, store::LocalTier tier) {
  const auto client = static_cast<local::LocalTier>(tier);
  if (engines.check_tier_files(client) != sidecar::TierFileState::Installed) engines.start_download(client);
  return tier_state_answer(engines.tier_row(tier, chosen_tier(state)));
}

void engines_reload(app::App& app, LocalEngines& engines, pipeline::PipelineEvents& events, local::LocalTier tier) {
  std::optional<local::LocalError> failed;
  const sidecar::LocalResult<sidecar::Unit> unloaded = engines.unload_current();
  if (!unloaded.ok()) {
    failed = unloaded.error;
  } else if (const sidecar::LocalResult<local::Device> loaded = engines.ensure_tier(tier); !loaded.ok()) {
    failed = loaded.error;
  }
  if (!failed) return;
  const local::LocalError code = *failed == local::kServiceGone ? local::LocalError::RuntimeMissing : *failed;
  engines.mark_tier_broken(tier, code);
  app.log("local", "reloadFailed",
          {{"tier", std::string(ql::local::tier_text(tier))}, {"code", std::string(ql::local::local_error_text(code))}});
  events.engines_changed();
}

void register_engine_commands(ipc::CommandDispatch& dispatch, app::App& app, EngineCommandPorts ports) {
  auto shared = std::make_shared<EngineCommandPorts>(std::move(ports));
  auto not_ready = [] {
    return ipc::Answer(store::ipc_error(store::IpcErrorCode::Internal, "the application state is not ready"));
  };
  dispatch.set_body("engines_catalog", [](const ipc::CommandContext&) -> ipc::BodyStep {
    return ipc::Answer(engines_catalog());
  });
  dispatch.set_body("engines_local_status", [&app, shared, not_ready](const ipc::CommandContext&) -> ipc::BodyStep {
    auto state = app.state();
    if (!state || !shared->engines) return not_ready();
    return engines_local_status(*state, *shared->engines);
  });
  dispatch.set_body("engines_local_download", [&app, shared, not_ready](const ipc::CommandContext& c) -> ipc::BodyStep {
    auto state = app.state();
    if (!state || !shared->engines) return not_ready();
    return engines_local_download(*state, *shared->engines, c.args.choice_as<store::LocalTier>("tierId"));
  });
  dispatch.set_body("engines_local_control", [shared](const ipc::CommandContext& c) -> ipc::BodyStep {
    const auto tier = c.args.choice_as<store::LocalTier>("tierId");
    const auto action = c.args.choice_as<ipc::EngineControlAction>("action");
    return ipc::BlockingPart{[shared, tier, action]() -> ipc::Answer {
                               if (!shared->control)
                                 return store::ipc_error(store::IpcErrorCode::Unsupported,
                                                         "Command engines_local_control is not available in this version");
                               store::IpcResult<ipc::TierState> r = shared->control(tier, action);
                               if (!r.ok()) return r.error();
                               return tier_state_answer(r.value());
                             },
                             nullptr};
  });
}

}  // namespace quillora::commands
