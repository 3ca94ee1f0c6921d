#pragma once
// dictation_stop: stops the recording in progress from the main window.

#include "app/app_state.h"
#include "ipc/command_dispatch.h"

namespace quillora::commands {

// {"captureId": n} of the recording being stopped; not_found "no take is
// recording" while idle; the engine error record of busy when the engine is
// gone. Does not wait for the take.
ipc::Answer dictation_stop(app::AppState& state);

void register_dictation_commands(ipc::CommandDispatch& dispatch, app::App& app);

}  // namespace quillora::commands
