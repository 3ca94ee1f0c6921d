#pragma once
// What the command layer's emitters read of the shared application state,
// each a narrow interface: start-up implements them over `AppState` (each
// call takes only the one lock it names), tests over fakes.

#include <optional>
#include <string>

#include "ipc/event_records.h"
#include "records/engine_records.h"
#include "records/hook_status.h"
#include "runtime/clock.h"
#include "store/enum_text.h"

namespace quillora::ipc {

// The voice settings the status record shows, copied under the settings lock.
struct VoiceChoice {
  store::EngineChoice engine = store::EngineChoice::Local;
  store::LocalTier local_tier = store::LocalTier::LocalEnglish;
  std::optional<std::string> language;  // none: auto
};

// The pipeline's runtime record as far as the status needs it, copied under
// the runtime lock.
struct RuntimeStatusView {
  std::optional<ql::rt::MonoTime> recording_started_at;
  uint32_t pending_jobs = 0;
  std::optional<std::string> last_error;
  bool shortcuts_paused = false;
};

class StatusSource {
 public:
  virtual ~StatusSource() = default;
  virtual VoiceChoice voice_choice() = 0;
  // Whether the local recognition client finds a usable tier for the choice.
  virtual bool tier_usable(store::LocalTier tier, const std::optional<std::string>& language) = 0;
  // The push-to-talk binding text, under the bindings lock; none when empty.
  virtual std::optional<std::string> push_to_talk() = 0;
  // The hook's status snapshot; none when the engine has no hook handle.
  virtual std::optional<ql::engine::HookStatus> hook_status() = 0;
  virtual RuntimeStatusView runtime_status() = 0;
};

class StatsSource {
 public:
  virtual ~StatsSource() = default;
  // The statistics over all takes.
  virtual StatsRecord stats_all() = 0;
};

class BindingsSource {
 public:
  virtual ~BindingsSource() = default;
  virtual BindingsSnapshot bindings_snapshot() = 0;
};

class EnginesSource {
 public:
  virtual ~EnginesSource() = default;
  // voice.localTier, under the settings lock.
  virtual store::LocalTier chosen_local_tier() = 0;
  // The engines view with that default tier; its revision raised by one first when asked.
  virtual EnginesState engines_snapshot(store::LocalTier default_tier, bool raise_revision) = 0;
};

class NavigateSource {
 public:
  virtual ~NavigateSource() = default;
  // The last error code the pipeline recorded, under the runtime lock.
  virtual std::optional<std::string> last_error_code() = 0;
  // Posts show, unminimise and focus of the main window; does not wait.
  virtual void show_main_window() = 0;
};

// The running binding capture.
struct RunningCapture {
  uint32_t capture_id = 0;
  ql::engine::BindingAction action = ql::engine::BindingAction::PushToTalk;
  std::optional<ql::rt::MonoTime> deadline;
};

class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  // Takes the running capture and clears it, in one step under the runtime
  // lock; none when no capture runs.
  virtual std::optional<RunningCapture> take_running_capture() = 0;
  // When the input hook is running: the hook command that ends capture mode.
  virtual void end_hook_capture_mode() = 0;
  // The hook configuration built again from the stored bindings and the
  // paused flag, sent to the engine.
  virtual void send_hook_config() = 0;
};

}  // namespace quillora::ipc
