#pragma once
// The parts of the program that start-up wires together on Linux: the
// recording and insertion engine on X11 and PulseAudio, the dictation
// pipeline with its transcription worker, and the command bodies.

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "app/startup.h"
#include "engine/engine.h"
#include "ipc/command_dispatch.h"
#include "local/lifecycle/lifecycle.h"
#include "local/local_engines.h"
#include "pipeline/pipeline.h"
#include "settings/settings_pushes.h"
#include "program/bindings_and_status.h"
#include "program/engine_pages.h"
#include "updates/updates.h"

namespace quillora::program {

// The engine as the program's core reaches it. At exit the engine is taken
// out and torn down; calls made after that find no engine.
class EngineAdapter final : public app::EngineControl {
 public:
  explicit EngineAdapter(std::unique_ptr<ql::engine::Engine> engine) : engine_(std::move(engine)) {}
  bool request_stop() override;
  bool request_toggle(ql::engine::CaptureSource source) override;
  bool recording() const override;
  float input_level() const override;

  // Runs fn(engine) while the engine is there; false once it was taken out.
  template <class F>
  bool with_engine(F&& fn) const {
    std::shared_lock lock(mutex_);
    if (!engine_) return false;
    fn(*engine_);
    return true;
  }
  // Takes the engine out; releasing it tears it down.
  std::unique_ptr<ql::engine::Engine> take_engine();

 private:
  mutable std::shared_mutex mutex_;
  std::unique_ptr<ql::engine::Engine> engine_;
};

// The state's engine adapter, or null.
std::shared_ptr<EngineAdapter> engine_adapter(const app::AppState& state);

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

class WidgetParts;

// Gives every command of the table its body (the widget's nine and the
// update commands included). Returns the commands still without one, which
// start-up refuses.
std::vector<std::string_view> register_commands(ipc::CommandDispatch& dispatch, app::App& app,
                                                std::shared_ptr<ProgramParts> parts, WidgetParts& widget,
                                                std::shared_ptr<const updates::UpdateContext> update_context);

// The line start-up ends with when commands have no body.
std::string missing_bodies_text(const std::vector<std::string_view>& missing);

// The engine's teardown at exit, running on a thread of its own.
class EngineTeardown {
 public:
  EngineTeardown() = default;
  explicit EngineTeardown(ql::rt::Receiver<bool> done) : done_(std::move(done)) {}
  // True once the teardown is over (at once when there was nothing to tear
  // down); false when deadline passed first, leaving it to the process's end.
  bool wait_until(ql::rt::MonoTime deadline, const ql::rt::Clock& clock);

 private:
  ql::rt::Receiver<bool> done_;
};

// At exit: takes the engine out of the state and starts tearing it down in
// its field order (the dispatcher ends a take, the hook stops, the recorder
// finishes its file, the insert worker quits and hands what it owns on the
// clipboard to the clipboard manager).
EngineTeardown begin_engine_teardown(app::App& app);

inline constexpr std::chrono::milliseconds kEngineTeardownLimit{5000};

}  // namespace quillora::program
