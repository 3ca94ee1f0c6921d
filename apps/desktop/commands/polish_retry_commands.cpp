/*
 * Sends a stored take's text to the polish worker again and answers with the number of the new
 * attempt. Refusals come first; then the take gets a fresh Pending polish record, saved under the
 * takes lock, and only after that does the job go to the worker's queue and the change get
 * announced. The saved Pending state is what makes a second request for the same take answer
 * TakeActive, so the save has to come before the send.
 */
#include "commands/polish_retry_commands.h"

#include "ipc/argument_values.h"
#include "pipeline/take_status.h"

namespace quillora::commands {

using store::IpcErrorCode;

ipc::Answer takes_polish_retry(app::App& app, const PolishRetryPorts& ports, const std::string& id) {
  auto state = app.state();
  if (!state) return store::ipc_error_not_ready();
  if (!ports.configured) return store::ipc_error(IpcErrorCode::Unsupported, "AI Polish is not configured in this build");
  const store::PolishMode mode = state->settings ? state->settings->settings().polish.mode : store::PolishMode::Prompt;
  const store::StoreContext ctx = pipeline::store_context(app);

  polish::PolishRetryJob job;
  std::optional<store::IpcError> refused = state->takes.with([&](store::TakesStore& t) -> std::optional<store::IpcError> {
    const store::TakeRecord* take = store::find_take(t.takes, id);
    if (!take) return store::ipc_error(IpcErrorCode::NotFound, "unknown take");
    if (take->status == store::TakeStatus::Transcribing ||
        (take->polish && take->polish->state == store::PolishState::Pending))
      return store::ipc_error(IpcErrorCode::TakeActive, "the take is being processed");
    // original_text wins over text, and the save below stores the source there, so a later retry
    // starts from the same text again.
    const std::optional<std::string>& source = take->original_text ? take->original_text : take->text;
    if (!source) return store::ipc_error(IpcErrorCode::NotFound, "no text for this take");
    store::PolishRecord record;
    record.state = store::PolishState::Pending;
    record.mode = mode;
    // A take without a polish record starts at 1; one whose record says 2 gets 3.
    record.attempts = take->polish ? take->polish->attempts + 1 : 1;
    // The record is built anew, so this flag has to be carried over by hand.
    record.single_line = take->polish && take->polish->single_line;
    job.take_id = id;
    job.text = *source;
    job.polish = record;
    if (!take->language.is_auto()) job.language = std::string(take->language.code());

    // The edit goes into a copy handed to save_takes. The second find_take cannot miss, as the id
    // was found above under the same lock.
    std::vector<store::TakeRecord> next = t.takes;
    store::TakeRecord* copy = store::find_take(next, id);
    copy->original_text = job.text;
    copy->polish = record;
    store::IoResult saved = store::save_takes(t, std::move(next), ctx);
    if (!saved.ok()) return store::ipc_error_storage(saved.failure());
    return std::nullopt;
  });
  if (refused) return std::move(*refused);

  // Read now, because the send below moves the job away.
  const uint32_t attempt = job.polish.attempts;
  if (!ports.jobs || ports.jobs->send(std::move(job)) != ql::rt::SendStatus::Ok)
    return store::ipc_error(IpcErrorCode::Internal, "the polish worker is gone");
  if (ports.events) ports.events->takes_changed(ipc::TakesChangedReason::Updated);
  return ipc::write_attempt_no(attempt);
}

void register_polish_retry_commands(ipc::CommandDispatch& dispatch, app::App& app, PolishRetryPorts ports) {
  auto shared = std::make_shared<PolishRetryPorts>(std::move(ports));
  // app is held by reference and must outlive the registered command.
  dispatch.set_body("takes_polish_retry", [&app, shared](const ipc::CommandContext& c) -> ipc::BodyStep {
    return takes_polish_retry(app, *shared, c.args.text("id"));
  });
}

}  // namespace quillora::commands
