#pragma once
// Local recognition in the running program: the service's lifecycle sink,
// the model keeper that loads the tier the settings call for (10 s after
// start-up, after a voice settings change, after a download of the chosen
// tier, after a failed update install), the model downloads' event sink with
// the default-tier switch, and the live-stream manager on the engine's
// audio tap.

#include <functional>
#include <memory>

#include "app/app_state.h"
#include "app/startup.h"
#include "live/live_stream.h"
#include "local/lifecycle/lifecycle.h"
#include "models/download_actions.h"
#include "program/program_parts.h"
#include "program/push_targets.h"

namespace quillora::program {

// The program's parts once start-up has made them; none before. Read on any thread.
using PartsSlot = app::SetOnce<ProgramParts>;

// The three voice settings the model and the live streams follow, copied under the settings lock.
std::function<local::lifecycle::VoiceModelChoice()> voice_reader(std::shared_ptr<settings::SettingsStore> settings);

// The lifecycle context over the state: "local" records to its log,
// "engines-changed" from engines.
local::lifecycle::LifecycleContext lifecycle_context(app::App& app, std::shared_ptr<local::LocalEngines> engines);

// "ql-local-preload" over the state's service client and settings; null
// without a state or a client.
std::shared_ptr<local::lifecycle::ModelKeeper> start_model_keeper(app::App& app,
                                                                  std::shared_ptr<local::LocalEngines> engines);

// What the download actions and the download sink need, over the program's
// state: log records, the window events, and the default switch through the
// settings update with the program's pushes.
class ProgramDownloadHost final : public local::downloads::DownloadHost {
 public:
  ProgramDownloadHost(app::App& app, std::shared_ptr<ProgramParts> parts) : app_(app), parts_(std::move(parts)) {}
  void log(std::string_view category, std::string_view event, const nlohmann::ordered_json& data) override;
  void emit_engines_changed() override;
  void emit_local_progress(const nlohmann::ordered_json& payload) override;
  void emit_status_changed() override;
  TierSetting current_tier_setting() override;
  std::optional<std::string> set_default_tier(local::LocalTier tier, uint64_t expected_revision) override;
  void preload_current_tier() override;

 private:
  app::App& app_;
  std::shared_ptr<ProgramParts> parts_;
};

// The live-stream manager: "ql-live" on a tap channel of 256 whose sending
// end install_tap hands to the recorder. When the thread cannot be started,
// "live"/"forwarderFailed" is logged and no tap is installed. False then, or
// without the parts it needs.
bool start_live_manager(app::App& app, const ProgramParts& parts,
                        const std::function<void(ql::rt::Sender<ql::engine::TapMessage>)>& install_tap);

// The widget's live text on the event-loop thread, under the widget lock.
std::shared_ptr<live::LiveWidget> state_live_widget(app::App& app);

// Fills start-up's local recognition hooks: the service's lifecycle sink,
// the download events, the start-up preload and the live-stream manager on
// the engine's audio tap.
void add_local_parts(app::StartupParts& startup, std::shared_ptr<PartsSlot> slot);

// The preload run again after a failed update install.
std::function<void(app::App&)> local_preload(std::shared_ptr<PartsSlot> slot);

}  // namespace quillora::program
