#pragma once
// The parts of the program that start-up wires together on Linux: the
// recording and insertion engine on X11 and PulseAudio, the dictation
// pipeline with its transcription worker, and the command bodies.

#include <memory>

#include "app/app_state.h"
#include "app/startup.h"
#include "engine/engine.h"
#include "ipc/command_dispatch.h"
#include "local/lifecycle/lifecycle.h"
#include "local/local_engines.h"
#include "pipeline/pipeline.h"
#include "settings/settings_pushes.h"
#include "program/binding_parts.h"
#include "program/engine_command_parts.h"

namespace quillora::program {

// The engine as the program's core reaches it.
class EngineAdapter final : public app::EngineControl {
 public:
  explicit EngineAdapter(std::unique_ptr<ql::engine::Engine> engine) : engine_(std::move(engine)) {}
  bool request_stop() override { return !engine_->request_stop().has_value(); }
  bool request_toggle(ql::engine::CaptureSource source) override {
    return !engine_->request_toggle(source).has_value();
  }
  bool recording() const override { return engine_->recorder().status()->recording.load(); }
  float input_level() const override { return engine_->recorder().status()->level->load(); }
  ql::engine::Engine& engine() const { return *engine_; }

 private:
  std::unique_ptr<ql::engine::Engine> engine_;
};

// Starts the engine on this machine's platform (without a display the hook
// is unavailable and takes still record).
app::EngineStart start_engine(const ql::engine::EngineConfig& config);

// What the pipeline and the command bodies share once the state exists.
struct ProgramParts {
  std::shared_ptr<local::LocalEngines> engines;
  std::shared_ptr<pipeline::Pipeline> pipeline;
  std::shared_ptr<pipeline::PipelineEvents> events;
  // Keeps the service's loaded model in line with the voice settings.
  std::shared_ptr<local::lifecycle::ModelKeeper> keeper;
  std::shared_ptr<BindingParts> bindings;
  PolishParts polish;
};

// After the state is registered: the local engines view, the pipeline and
// "ql-transcribe". The pipeline becomes the state's engine-event handler.
std::shared_ptr<ProgramParts> start_pipeline(app::App& app);

// Where a saved settings change goes (the engine, the widget, the windows).
std::shared_ptr<settings::SettingsPushTargets> make_push_targets(app::App& app, std::shared_ptr<ProgramParts> parts);

// The command bodies built so far, on their windows' dispatch.
void register_commands(ipc::CommandDispatch& dispatch, app::App& app, std::shared_ptr<ProgramParts> parts);

}  // namespace quillora::program
