#pragma once
// The engine pages' commands over the program's local engines, and the
// polishing client with its retry worker, wired into the running program.

#include <memory>
#include <optional>

#include "app/app_state.h"
#include "commands/engines_commands.h"
#include "ipc/command_dispatch.h"
#include "local/local_engines.h"
#include "models/download_actions.h"
#include "pipeline/pipeline_ports.h"
#include "polish/polish_client.h"
#include "polish/polish_retry.h"
#include "settings/settings_pushes.h"

namespace quillora::program {

struct ProgramParts;

// The engine commands' view of the local client: the program's local engines,
// the service client and the download manager they hold.
class ProgramLocalEngines final : public commands::LocalEngines {
 public:
  ProgramLocalEngines(std::shared_ptr<local::LocalEngines> engines,
                      std::shared_ptr<local::downloads::DownloadHost> downloads_host);

  ipc::EnginesState engines_snapshot(store::LocalTier default_tier, bool raise_revision) override;
  ipc::TierState tier_row(store::LocalTier tier, store::LocalTier default_tier) override;
  ipc::RuntimeHealth runtime_health() override;
  sidecar::TierFileState check_tier_files(local::LocalTier tier) override;
  bool downloads_available() override;
  void start_download(local::LocalTier tier) override;
  void download_action(local::LocalTier tier, ipc::EngineControlAction action) override;
  std::optional<local::LocalTier> loaded_tier() override;
  sidecar::LocalResult<sidecar::Unit> unload_current() override;
  sidecar::LocalResult<local::Device> ensure_tier(local::LocalTier tier) override;
  void mark_tier_broken(local::LocalTier tier, local::LocalError error) override;
  void clear_tier_broken(local::LocalTier tier) override;
  bool has_tier_in_use() override;
  bool begin_tier_delete(local::LocalTier tier) override;
  void end_tier_delete(local::LocalTier tier) override;
  std::error_code remove_model_file(local::LocalTier tier) override;

 private:
  void handle(local::LocalTier tier, std::optional<local::downloads::TierAction> action);

  std::shared_ptr<local::LocalEngines> engines_;
  std::shared_ptr<local::downloads::DownloadHost> host_;
};

// The pipeline's polishing step over polish_text.
class ProgramPolisher final : public pipeline::Polisher {
 public:
  explicit ProgramPolisher(polish::PolishServices services) : services_(std::move(services)) {}
  pipeline::PolishOutcome polish_text(const pipeline::PolishRequest& request, store::PolishRecord pending) override;

 private:
  polish::PolishServices services_;
};

// The polishing client, present only when the build's account configuration
// is usable, and the retry worker's queue.
struct PolishParts {
  std::shared_ptr<polish::PolishClient> client;
  std::shared_ptr<pipeline::Polisher> polisher;
  std::optional<polish::PolishRetrySender> retry_jobs;
};

// After the state is registered and its account started: the polishing
// client and the "ql-polish-retry" worker. Without a usable account
// configuration nothing starts (polishing is skipped as unavailable).
PolishParts start_polishing(app::App& app);

// engines_catalog, engines_local_status, engines_local_download,
// engines_local_control, engines_local_runtime_action and takes_polish_retry.
void register_engine_parts(ipc::CommandDispatch& dispatch, app::App& app, const std::shared_ptr<ProgramParts>& parts,
                           std::shared_ptr<settings::SettingsPushTargets> pushes);

}  // namespace quillora::program
