/*
 * Asks the engine to stop the recording in progress and answers with that recording's id, without
 * touching the recording state itself.
 */
#include "commands/dictation_commands.h"

#include "ipc/argument_values.h"

namespace quillora::commands {

ipc::Answer dictation_stop(app::AppState& state) {
  // Read before the stop is requested, so the answer names the take that was running at the call.
  // A set recording_started_at is what makes the id count.
  const std::optional<uint64_t> capture_id = state.runtime.with([](const app::RuntimeState& r) -> std::optional<uint64_t> {
    if (!r.recording_started_at) return std::nullopt;
    return r.recording_capture_id;
  });
  if (!capture_id) return store::ipc_error(store::IpcErrorCode::NotFound, "no take is recording");
  if (!state.engine || !state.engine->request_stop()) return store::engine_error_to_ipc(ql::engine::EngineErrorCode::Busy);
  return ipc::write_capture_id(*capture_id);
}

void register_dictation_commands(ipc::CommandDispatch& dispatch, app::App& app) {
  dispatch.set_body("dictation_stop", [&app](const ipc::CommandContext&) -> ipc::BodyStep {
    auto state = app.state();
    if (!state) return ipc::Answer(store::ipc_error_not_ready());
    return dictation_stop(*state);
  });
}

}  // namespace quillora::commands
