#pragma once
// The engine pages' commands: the fixed catalog of tiers, the local tiers'
// state, a tier's download and control actions, the runtime's unload and
// reload, and the reload of a tier on "ql-local-reload".

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "app/app_state.h"
#include "ipc/argument_values.h"
#include "ipc/command_dispatch.h"
#include "ipc/event_records.h"
#include "local/sidecar_client.h"
#include "pipeline/pipeline_ports.h"
#include "settings/settings_pushes.h"

namespace quillora::commands {

// The local recognition client as the engine commands use it.
class LocalEngines {
 public:
  virtual ~LocalEngines() = default;
  virtual ipc::EnginesState engines_snapshot(store::LocalTier default_tier, bool raise_revision) = 0;
  virtual ipc::TierState tier_row(store::LocalTier tier, store::LocalTier default_tier) = 0;
  virtual ipc::RuntimeHealth runtime_health() = 0;
  virtual sidecar::TierFileState check_tier_files(local::LocalTier tier) = 0;
  // False in a build without a model server: nothing can be downloaded.
  virtual bool downloads_available() = 0;
  // Starts the tier's download in the background; never waits.
  virtual void start_download(local::LocalTier tier) = 0;
  // setDefault, pause, resume or cancel on the tier's download; never waits.
  virtual void download_action(local::LocalTier tier, ipc::EngineControlAction action) = 0;
  // The tier the service has loaded, none when nothing is loaded or it is gone.
  virtual std::optional<local::LocalTier> loaded_tier() = 0;
  virtual sidecar::LocalResult<sidecar::Unit> unload_current() = 0;
  virtual sidecar::LocalResult<local::Device> ensure_tier(local::LocalTier tier) = 0;
  virtual void mark_tier_broken(local::LocalTier tier, local::LocalError error) = 0;
  virtual void clear_tier_broken(local::LocalTier tier) = 0;
  virtual bool has_tier_in_use() = 0;
  // False while a transcription uses the tier; else the tier counts as not
  // installed for new takes until end_tier_delete.
  virtual bool begin_tier_delete(local::LocalTier tier) = 0;
  virtual void end_tier_delete(local::LocalTier tier) = 0;
  // Removes the tier's own model file (auxiliary and partial files stay); a
  // file already gone is no error.
  virtual std::error_code remove_model_file(local::LocalTier tier) = 0;
};

// What the engine commands reach besides the local client.
struct EngineCommandPorts {
  std::shared_ptr<LocalEngines> engines;
  std::shared_ptr<pipeline::PipelineEvents> events;
  // Where a saved settings change goes (setDefault of an installed tier).
  std::shared_ptr<settings::SettingsPushTargets> pushes;
};

// The six catalog rows, cloud first.
std::string engines_catalog();
ipc::Answer engines_local_status(app::AppState& state, LocalEngines& engines);
ipc::Answer engines_local_download(app::AppState& state, LocalEngines& engines, store::LocalTier tier);
// Unloads the loaded tier and, only when that worked, loads tier; a failure
// marks the tier (when its model is invalid), logs local/reloadFailed and
// emits engines-changed.
void engines_reload(app::App& app, LocalEngines& engines, pipeline::PipelineEvents& events, local::LocalTier tier);

// engines_local_control's blocking part: the action, then the tier's row
// against voice.localTier as it stands afterwards.
store::IpcResult<ipc::TierState> engines_local_control_blocking(app::App& app, const EngineCommandPorts& ports,
                                                                store::LocalTier tier,
                                                                ipc::EngineControlAction action);

// engines_local_runtime_action's parts: reload answers at once (the reload
// runs on "ql-local-reload"); unload waits for the service.
ipc::Answer engines_runtime_reload(app::App& app, const EngineCommandPorts& ports);
ipc::Answer engines_runtime_unload(const EngineCommandPorts& ports);

void register_engine_commands(ipc::CommandDispatch& dispatch, app::App& app, EngineCommandPorts ports);

}  // namespace quillora::commands
