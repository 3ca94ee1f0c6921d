/*
 * Starts a take in two steps, so that the wait for the recorder stays off the command's own task.
 * The first step lists a waiter in the runtime record and then sends Start; the second blocks on
 * the receiver until an id, an error or the time limit arrives. Refusals of the first step are
 * answered at once and skip the wait.
 */
#include "commands/dictation_start_commands.h"

#include <memory>

#include "ipc/argument_values.h"

namespace quillora::commands {

std::variant<ipc::Answer, ql::rt::Receiver<app::StartAnswer>> begin_dictation_start(app::AppState& state,
                                                                                   const SendUiStart& send) {
  auto [tx, rx] = ql::rt::bounded<app::StartAnswer>(1);
  // The check and the listing share one access to the runtime record, so no recording can be noted
  // between them. Listing comes before Start is sent, or a quick answer could find no waiter.
  const bool recording = state.runtime.with([&tx](app::RuntimeState& r) {
    if (r.recording_started_at) return true;
    r.start_waiters.push_back(tx);
    return false;
  });
  if (recording) return ipc::Answer(store::ipc_error(store::IpcErrorCode::Busy, "a take is already recording"));
  // Only the listed copy may keep the waiter open.
  tx = app::StartWaiter();
  if (!send || !send()) {
    return ipc::Answer(store::engine_error_to_ipc(ql::engine::EngineErrorCode::Busy));
  }
  return std::move(rx);
}

ipc::Answer await_dictation_start(ql::rt::Receiver<app::StartAnswer>& answer, const ql::rt::Clock& clock) {
  ql::rt::RecvResult<app::StartAnswer> got = answer.recv_until(clock.now() + kStartWait, clock);
  // A timeout and a channel closed without an answer end in the same error.
  if (!got.ok() || !got.value)
    return ipc::Answer(store::ipc_error(store::IpcErrorCode::Internal, "the microphone did not start in time"));
  if (const auto* id = std::get_if<uint64_t>(&*got.value)) return ipc::write_capture_id(*id);
  return ipc::Answer(store::engine_error_to_ipc(std::get<ql::engine::EngineErrorCode>(*got.value)));
}

void register_dictation_start_command(ipc::CommandDispatch& dispatch, app::App& app, SendUiStart send) {
  auto shared_send = std::make_shared<SendUiStart>(std::move(send));
  dispatch.set_body("dictation_start", [&app, shared_send](const ipc::CommandContext&) -> ipc::BodyStep {
    auto state = app.state();
    if (!state) return ipc::Answer(store::ipc_error_not_ready());
    auto begun = begin_dictation_start(*state, *shared_send);
    if (auto* answer = std::get_if<ipc::Answer>(&begun)) return std::move(*answer);
    // Shared so that the callable can be copied while there is still one receiver.
    auto rx = std::make_shared<ql::rt::Receiver<app::StartAnswer>>(
        std::move(std::get<ql::rt::Receiver<app::StartAnswer>>(begun)));
    return ipc::BlockingPart{[&app, rx] { return await_dictation_start(*rx, app.clock()); }, nullptr};
  });
}

}  // namespace quillora::commands
