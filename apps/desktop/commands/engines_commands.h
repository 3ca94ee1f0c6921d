#pragma once
// The engine pages' commands: the fixed catalog of tiers, the local tiers'
// state, a tier's download, the wrapper of a tier's control action, and the
// reload of a tier on "ql-local-reload".

#include <functional>
#include <memory>
#include <string>

#include "app/app_state.h"
#include "ipc/argument_values.h"
#include "ipc/command_dispatch.h"
#include "ipc/event_records.h"
#include "local/sidecar_client.h"
#include "pipeline/pipeline_ports.h"

namespace quillora::commands {

// The local recognition client as the engine commands use it.
class LocalEngines {
 public:
  virtual ~LocalEngines() = default;
  virtual ipc::EnginesState engines_snapshot(store::LocalTier default_tier, bool raise_revision) = 0;
  virtual ipc::TierState tier_row(store::LocalTier tier, store::LocalTier default_tier) = 0;
  virtual sidecar::TierFileState check_tier_files(local::LocalTier tier) = 0;
  // Starts the tier's download in the background; never waits.
  virtual void start_download(local::LocalTier tier) = 0;
  virtual sidecar::LocalResult<sidecar::Unit> unload_current() = 0;
  virtual sidecar::LocalResult<local::Device> ensure_tier(local::LocalTier tier) = 0;
  virtual void mark_tier_broken(local::LocalTier tier, local::LocalError error) = 0;
};

// The blocking part of engines_local_control: the tier's state after the action.
using TierControl = std::function<store::IpcResult<ipc::TierState>(store::LocalTier, ipc::EngineControlAction)>;

// The six catalog rows, cloud first.
std::string engines_catalog();
ipc::Answer engines_local_status(app::AppState& state, LocalEngines& engines);
ipc::Answer engines_local_download(app::AppState& state, LocalEngines& engines, store::LocalTier tier);
// Unloads the loaded tier and, only when that worked, loads tier; a failure
// marks the tier (when its model is invalid), logs local/reloadFailed and
// emits engines-changed.
void engines_reload(app::App& app, LocalEngines& engines, pipeline::PipelineEvents& events, local::LocalTier tier);

struct EngineCommandPorts {
  std::shared_ptr<LocalEngines> engines;
  TierControl control;  // empty until the control actions are built
};

void register_engine_commands(ipc::CommandDispatch& dispatch, app::App& app, EngineCommandPorts ports);

}  // namespace quillora::commands
