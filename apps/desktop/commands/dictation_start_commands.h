#pragma once
// dictation_start: starts a take from the main window as the dictation
// shortcut would, and answers once the recorder runs.

#include <functional>
#include <variant>

#include "app/app_state.h"
#include "ipc/command_dispatch.h"

namespace quillora::commands {

// How long dictation_start waits for the recorder.
inline constexpr ql::rt::Duration kStartWait = std::chrono::seconds(10);

// Sends Start with the source "ui" to the engine without waiting; false when
// the engine's command channel is closed.
using SendUiStart = std::function<bool()>;

// The part on the command's task: busy "a take is already recording" while
// one records; otherwise registers a start waiter and sends Start (busy
// "engine error" when that fails). Gives the waiter's receiver on success.
std::variant<ipc::Answer, ql::rt::Receiver<app::StartAnswer>> begin_dictation_start(app::AppState& state,
                                                                                   const SendUiStart& send);

// The blocking part: {"captureId": n}, the engine error of a failed start, or
// internal "the microphone did not start in time" after kStartWait or when the
// waiter is dropped unanswered.
ipc::Answer await_dictation_start(ql::rt::Receiver<app::StartAnswer>& answer, const ql::rt::Clock& clock);

void register_dictation_start_command(ipc::CommandDispatch& dispatch, app::App& app, SendUiStart send);

}  // namespace quillora::commands
