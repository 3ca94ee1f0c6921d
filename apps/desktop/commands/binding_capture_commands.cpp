/*
 * Lets the page borrow the input hook for one chord and reports how that ended. The whole state is
 * an id, an action and a deadline in the runtime record, and a set deadline is what marks a
 * capture as running. Begin fills these values before it switches the hook over, and
 * take_running_capture empties them. Both cancel and a new begin end a running capture through
 * emit_binding_captured, which is handed the CaptureSource.
 */
#include "commands/binding_capture_commands.h"

#include <memory>

#include "app/tray.h"
#include "ipc/event_writers.h"
#include "ipc/events.h"
#include "ipc/json_writer.h"
#include "runtime/time_format.h"

namespace quillora::commands {

// Copies the capture out and clears it within one access to the runtime record, so a second caller
// finds no deadline and gets nothing. The id is left in place because next_capture_id counts on
// from it.
std::optional<ipc::RunningCapture> RuntimeCaptureSource::take_running_capture() {
  auto state = app_.state();
  if (!state) return std::nullopt;
  return state->runtime.with([](app::RuntimeState& r) -> std::optional<ipc::RunningCapture> {
    if (!r.capture_deadline) return std::nullopt;
    ipc::RunningCapture capture{r.binding_capture_id, r.binding_capture_action, r.capture_deadline};
    r.capture_deadline.reset();
    r.binding_capture_action = ql::engine::BindingAction::None;
    return capture;
  });
}

void RuntimeCaptureSource::end_hook_capture_mode() {
  if (hook_.set_capture_mode) hook_.set_capture_mode(false);
}

void RuntimeCaptureSource::send_hook_config() {
  if (hook_.send_hook_config) hook_.send_hook_config();
}

// A plain unsigned increment would wrap to 0, which this function never gives.
uint32_t next_capture_id(uint32_t counter) { return counter == UINT32_MAX ? 1 : counter + 1; }

ipc::Answer bindings_capture_begin(app::App& app, const CaptureHook& hook, ipc::CaptureSource& source,
                                   ql::engine::BindingAction action) {
  auto state = app.state();
  if (!state) return ipc::Answer(store::ipc_error_not_ready());
  const bool pending = state->runtime.with([](const app::RuntimeState& r) { return r.pending_jobs > 0; });
  if (pending || app::take_in_progress(*state))
    return ipc::Answer(store::ipc_error(store::IpcErrorCode::Busy, "a take is recording"));
  // A missing status function counts the same as a hook without a status, and both refuse the
  // capture.
  const std::optional<ql::engine::HookStatus> status = hook.status ? hook.status() : std::nullopt;
  if (!status || !status->keyboard_installed)
    return ipc::Answer(store::ipc_error(store::IpcErrorCode::HookUnavailable, "the input hook is not installed"));

  // Must come before the new values are written, or the capture ended here would be the new one.
  ipc::emit_binding_captured(app.shell(), source, std::nullopt);
  const ql::rt::MonoTime deadline = app.clock().now() + kCaptureLength;
  const uint32_t id = state->runtime.with([&](app::RuntimeState& r) {
    r.binding_capture_id = next_capture_id(r.binding_capture_id);
    r.binding_capture_action = action;
    r.capture_deadline = deadline;
    return r.binding_capture_id;
  });
  // Sent after the deadline is set, because the configuration depends on whether a capture runs.
  if (hook.send_hook_config) hook.send_hook_config();
  if (hook.set_capture_mode) hook.set_capture_mode(true);

  ipc::JsonWriter out;
  out.begin_object();
  out.key("captureId").unsigned_number(id);
  // The page gets wall time while the deadline above is monotonic. The 30'000 ms repeat
  // kCaptureLength, so the two must change together.
  out.key("expiresAt").string(ql::rt::rfc3339_utc_millis(app.clock().now_unix_ms() + 30'000));
  out.end_object();
  return out.take();
}

ipc::Answer bindings_capture_cancel(app::App& app, ipc::CaptureSource& source, uint32_t capture_id) {
  auto state = app.state();
  // The deadline is tested too because the id outlives its capture. While 7 runs, a late cancel
  // for 6 does nothing, and so does one for 7 after it ended.
  const bool matches = state && state->runtime.with([capture_id](const app::RuntimeState& r) {
    return r.capture_deadline.has_value() && r.binding_capture_id == capture_id;
  });
  if (matches) ipc::emit_binding_captured(app.shell(), source, std::nullopt);
  return std::string("null");
}

ipc::Answer diag_hook_reinstall(app::App& app, const CaptureHook& hook) {
  // Taken just before the request is queued: the hook thread may carry it out
  // at once, and the answer shows the hook as it was (the old reinstall count).
  const std::optional<ql::engine::HookStatus> status = hook.status ? hook.status() : std::nullopt;
  if (!hook.reinstall || !hook.reinstall("manual"))
    return ipc::Answer(
        store::ipc_error(store::IpcErrorCode::HookUnavailable, "the input hook thread is not running"));
  app.log("hook", "reinstallRequested");
  ipc::JsonWriter out;
  ipc::write_hook_status(status.value_or(ql::engine::HookStatus{}), out);
  return out.take();
}

void register_binding_capture_commands(ipc::CommandDispatch& dispatch, app::App& app, CaptureHook hook,
                                       ipc::CaptureSource& source) {
  auto shared = std::make_shared<CaptureHook>(std::move(hook));
  ipc::CaptureSource* s = &source;
  dispatch.set_body("bindings_capture_begin", [&app, shared, s](const ipc::CommandContext& ctx) -> ipc::BodyStep {
    return bindings_capture_begin(app, *shared, *s, ctx.args.choice_as<ql::engine::BindingAction>("action"));
  });
  dispatch.set_body("bindings_capture_cancel", [&app, s](const ipc::CommandContext& ctx) -> ipc::BodyStep {
    return bindings_capture_cancel(app, *s, ctx.args.u32("captureId"));
  });
  dispatch.set_body("diag_hook_reinstall", [&app, shared](const ipc::CommandContext&) -> ipc::BodyStep {
    return diag_hook_reinstall(app, *shared);
  });
}

}  // namespace quillora::commands
