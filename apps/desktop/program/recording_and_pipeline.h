#pragma once
// The parts of the program that start-up wires together on Linux: the
// recording and insertion engine on X11 and PulseAudio, the dictation
// pipeline with its transcription worker, and the command bodies. The
// assembly happens here only: the parts it builds on never call back.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "app/startup.h"
#include "engine/engine.h"
#include "ipc/command_dispatch.h"
#include "program/engine_adapter.h"
#include "program/program_parts.h"
#include "updates/updates.h"

namespace quillora::program {

// Starts the engine on this machine's platform (without a display the hook
// is unavailable and takes still record).
app::EngineStart start_engine(const ql::engine::EngineConfig& config);

// After the state is registered: the local engines view, the pipeline and
// "ql-transcribe". The pipeline becomes the state's engine-event handler.
std::shared_ptr<ProgramParts> start_pipeline(app::App& app);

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
