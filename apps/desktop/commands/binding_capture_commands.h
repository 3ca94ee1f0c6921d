#pragma once
// bindings_capture_begin and bindings_capture_cancel: the Shortcuts page lets
// the user press the chord to bind. The hook reports the next chord instead
// of acting on it, for at most 30 seconds; the result reaches the page as
// "binding-captured".

#include <functional>

#include "app/app_state.h"
#include "bindings/shortcuts.h"
#include "ipc/app_ports.h"
#include "ipc/command_dispatch.h"

namespace quillora::commands {

inline constexpr ql::rt::Duration kCaptureLength = std::chrono::seconds(30);

// The hook as the capture commands reach it.
struct CaptureHook {
  // The hook's status; none when its thread never started.
  std::function<std::optional<ql::engine::HookStatus>()> status;
  // SetCapture on the hook thread when it runs; never waits.
  std::function<void(bool on)> set_capture_mode;
  // The hook configuration from the stored bindings, paused while the user
  // paused the shortcuts or a capture runs, sent as SetBindings.
  std::function<void()> send_hook_config;
  // Reinstall with the reason on the hook thread; false when its thread never started.
  std::function<bool(std::string reason)> reinstall;
};

// The running capture over the runtime record (capture deadline, id, action).
class RuntimeCaptureSource final : public ipc::CaptureSource {
 public:
  RuntimeCaptureSource(app::App& app, CaptureHook hook) : app_(app), hook_(std::move(hook)) {}
  std::optional<ipc::RunningCapture> take_running_capture() override;
  void end_hook_capture_mode() override;
  void send_hook_config() override;

 private:
  app::App& app_;
  CaptureHook hook_;
};

// The id after counter: counter + 1, and 1 after 4294967295.
uint32_t next_capture_id(uint32_t counter);

// {"captureId", "expiresAt"}; busy "a take is recording" during a take,
// hook_unavailable "the input hook is not installed" without a keyboard hook.
// A running capture is ended as cancelled first.
ipc::Answer bindings_capture_begin(app::App& app, const CaptureHook& hook, ipc::CaptureSource& source,
                                   ql::engine::BindingAction action);
// Ends the running capture as cancelled when its id is captureId; always null.
ipc::Answer bindings_capture_cancel(app::App& app, ipc::CaptureSource& source, uint32_t capture_id);

// Queues a manual reinstall and answers the hook status as it is now (the
// reinstall shows in later snapshots); hook_unavailable "the input hook thread
// is not running" without a hook thread.
ipc::Answer diag_hook_reinstall(app::App& app, const CaptureHook& hook);

// source must outlive the registration.
void register_binding_capture_commands(ipc::CommandDispatch& dispatch, app::App& app, CaptureHook hook,
                                       ipc::CaptureSource& source);

}  // namespace quillora::commands
