/*
 * Adapts the program's local engines to the engine commands and sets up polishing with its retry
 * queue. Engine calls pass to the shared LocalEngines, and those that need the download manager or
 * the sidecar client test for it first. start_polishing builds one set of services from the
 * account, settings and dictionary for both the pipeline's polisher and the retry worker.
 * register_engine_parts copies the resulting client state and sender into the command ports, so
 * the parts have to be filled before it runs.
 */
#include "program/engine_pages.h"
#include "program/local_recognition.h"

#include "account/api.h"
#include "account/state.h"
#include "commands/polish_retry_commands.h"
#include "commands/status_commands.h"
#include "ipc/events.h"
#include "pipeline/take_status.h"
#include "polish/polish_stores.h"
#include "program/program_parts.h"
#include "settings/settings_store.h"

namespace quillora::program {

namespace {

// Converts by number: value 1 on the ipc side becomes value 1 of TierAction. A value inserted or
// moved in only one enumeration would still compile and select the wrong action.
std::optional<local::downloads::TierAction> tier_action(ipc::EngineControlAction action) {
  // The two enumerations share their order.
  return static_cast<local::downloads::TierAction>(static_cast<uint8_t>(action));
}

}  // namespace

// ---------------------------------------------------------------------------

ProgramLocalEngines::ProgramLocalEngines(std::shared_ptr<local::LocalEngines> engines,
                                         std::shared_ptr<local::downloads::DownloadHost> downloads_host)
    : engines_(std::move(engines)), host_(std::move(downloads_host)) {}

ipc::EnginesState ProgramLocalEngines::engines_snapshot(store::LocalTier default_tier, bool raise_revision) {
  return engines_->engines_snapshot(default_tier, raise_revision);
}

ipc::TierState ProgramLocalEngines::tier_row(store::LocalTier tier, store::LocalTier default_tier) {
  return engines_->tier_row(local::from_store_tier(tier), local::from_store_tier(default_tier));
}

ipc::RuntimeHealth ProgramLocalEngines::runtime_health() { return engines_->sidecar_status(); }

sidecar::TierFileState ProgramLocalEngines::check_tier_files(local::LocalTier tier) {
  return sidecar::check_tier_files(engines_->models_folder(), tier);
}

void ProgramLocalEngines::handle(local::LocalTier tier, std::optional<local::downloads::TierAction> action) {
  // Without a download manager (no model server) there is nothing to start or stop.
  if (const auto& downloads = engines_->downloads(); downloads && host_)
    local::downloads::handle_action(*downloads, *host_, tier, action);
}

bool ProgramLocalEngines::downloads_available() { return engines_->downloads() != nullptr; }

// The empty action is what sets a plain start apart from the control actions that download_action
// converts.
void ProgramLocalEngines::start_download(local::LocalTier tier) { handle(tier, std::nullopt); }

void ProgramLocalEngines::download_action(local::LocalTier tier, ipc::EngineControlAction action) {
  handle(tier, tier_action(action));
}

std::optional<local::LocalTier> ProgramLocalEngines::loaded_tier() {
  if (!engines_->client()) return std::nullopt;
  const sidecar::SidecarStatus status = sidecar::status(*engines_->client());
  // A tier counts as loaded only when a device is reported with it.
  if (!status.loaded_device) return std::nullopt;
  return status.loaded_tier;
}

sidecar::LocalResult<sidecar::Unit> ProgramLocalEngines::unload_current() {
  // Without a client there is nothing to unload, so this counts as success, while ensure_tier
  // answers RuntimeMissing in the same case.
  if (!engines_->client()) return sidecar::Unit{};
  return sidecar::unload_current(*engines_->client());
}

sidecar::LocalResult<local::Device> ProgramLocalEngines::ensure_tier(local::LocalTier tier) {
  if (!engines_->client()) return local::LocalError::RuntimeMissing;
  return sidecar::ensure_tier(*engines_->client(), tier);
}

void ProgramLocalEngines::mark_tier_broken(local::LocalTier tier, local::LocalError error) {
  engines_->mark_tier_broken(tier, error);
}

void ProgramLocalEngines::clear_tier_broken(local::LocalTier tier) { engines_->clear_tier_broken(tier); }

bool ProgramLocalEngines::has_tier_in_use() { return engines_->has_tier_in_use(); }

bool ProgramLocalEngines::begin_tier_delete(local::LocalTier tier) { return engines_->begin_tier_delete(tier); }

void ProgramLocalEngines::end_tier_delete(local::LocalTier tier) { engines_->end_tier_delete(tier); }

std::error_code ProgramLocalEngines::remove_model_file(local::LocalTier tier) {
  return local::remove_model_file(engines_->models_folder(), local::tier_model_file(tier));
}

// ---------------------------------------------------------------------------

pipeline::PolishOutcome ProgramPolisher::polish_text(const pipeline::PolishRequest& request,
                                                     store::PolishRecord pending) {
  // Copied field by field because the two request types are separate; a field added to the
  // pipeline's request has no effect until it is copied here.
  polish::PolishRequest call;
  call.text = request.text;
  call.applied_terms = request.applied_terms;
  call.language = request.language;
  call.detected_language = request.detected_language;
  call.words = request.words;
  const polish::PolishOutcome outcome = polish::polish_text(services_, call, pending);
  return {outcome.text, outcome.words, outcome.record()};
}

PolishParts start_polishing(app::App& app) {
  PolishParts parts;
  auto state = app.state();
  // Empty parts are a normal result: client, polisher and sender stay unset, and
  // register_engine_parts then reports polishing as not configured.
  if (!state || !state->account || !state->account->configured || !state->settings) return parts;
  std::optional<account::api::AccountConfig> config;
  // Takes over the configuration of the running account client, so polishing and the account use
  // the same one. Another implementation of the client, or none, falls back to build_client.
  if (auto client = std::dynamic_pointer_cast<account::api::AccountClient>(state->account->client)) {
    config = client->config();
  } else {
    config = account::api::build_client();
  }
  if (!config) return parts;

  parts.client = polish::make_polish_client(*config, account::api::make_account_transport());
  polish::PolishServices services;
  services.client = parts.client;
  services.account = state->account;
  // The stores get the dictionary's own mutex along with its data, so polishing locks the same
  // object as other users of the dictionary.
  services.stores = std::make_shared<polish::LockedPolishStores>(*state->settings, state->dictionary.mutex(),
                                                                 state->dictionary.guarded());
  services.log = state->log;
  services.clock = &app.clock();
  parts.polisher = std::make_shared<ProgramPolisher>(services);

  polish::PolishRetryContext context;
  context.services = services;
  // These are raw pointers into the state, which is why the worker's closure also holds the shared
  // pointer to it.
  context.takes_lock = &state->takes.mutex();
  context.takes = &state->takes.guarded();
  context.store_ctx = pipeline::store_context(app);
  context.shell = &app.shell();
  context.stats = std::make_shared<commands::AppStatsSource>(app);
  context.in_progress = state->active_jobs;
  auto [jobs_tx, jobs_rx] = polish::make_polish_retry_queue();
  // The shared pointer lets the closure be copied while there is still one receiver to move out
  // when the thread runs.
  auto jobs = std::make_shared<polish::PolishRetryReceiver>(std::move(jobs_rx));
  // The worker holds the state it writes to; it ends once the command's sender is gone.
  if (app.spawn(polish::kPolishRetryThreadName, [context, jobs, state] {
        polish::polish_retry_worker_loop(context, std::move(*jobs));
      })) {
    // If the thread did not start, the client and polisher stay usable and only retry_jobs is
    // empty.
    parts.retry_jobs = std::move(jobs_tx);
  }
  return parts;
}

void register_engine_parts(ipc::CommandDispatch& dispatch, app::App& app, const std::shared_ptr<ProgramParts>& parts,
                           std::shared_ptr<settings::SettingsPushTargets> pushes) {
  // The commands are registered even when the parts or the engines are null; the ports concerned
  // then keep their defaults.
  commands::EngineCommandPorts engine_ports;
  if (parts && parts->engines) {
    auto host = std::make_shared<ProgramDownloadHost>(app, parts);
    engine_ports.engines = std::make_shared<ProgramLocalEngines>(parts->engines, std::move(host));
  }
  if (parts) engine_ports.events = parts->events;
  engine_ports.pushes = std::move(pushes);
  commands::register_engine_commands(dispatch, app, std::move(engine_ports));

  commands::PolishRetryPorts polish_ports;
  if (parts) {
    // Follows the client and not the queue, so it can be true while jobs is empty.
    polish_ports.configured = parts->polish.client != nullptr;
    polish_ports.jobs = parts->polish.retry_jobs;
    polish_ports.events = parts->events;
  }
  commands::register_polish_retry_commands(dispatch, app, std::move(polish_ports));
}

}  // namespace quillora::program
