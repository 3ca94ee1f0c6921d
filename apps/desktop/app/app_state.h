#pragma once
// The one shared state of the desktop program, the application handle that
// every thread reaches it through, and the narrow interfaces of the parts it
// calls that live elsewhere (the engine, the dictation pipeline, the widget
// view, the bindings commands).
//
// The state is assembled once at start-up and registered with the
// application; before that the application answers none, and a second
// registration is dropped. Each store sits behind its own lock; no code holds
// two of them at once.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "log/structured_log.h"
#include "store/dictionary_store.h"
#include "store/takes_store.h"
#include "platform/screen_source.h"
#include "platform/watchers.h"
#include "records/engine_event.h"
#include "records/engine_records.h"
#include "runtime/clock.h"
#include "settings/settings_store.h"
#include "shell/shell.h"

namespace quillora::account {
struct AccountState;
class AccountRuntime;
}  // namespace quillora::account
namespace quillora::bindings {
class BindingsStore;
}
namespace quillora::sidecar {
class SidecarClient;
}
namespace quillora::models::fetch {
class DownloadManager;
}

namespace quillora::app {

class App;

// A value behind its own lock. The lock is plain (not re-entrant).
template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  // Runs fn on the value under the lock and returns its result.
  template <class F>
  auto with(F&& fn) -> decltype(fn(std::declval<T&>())) {
    std::lock_guard lock(mutex_);
    return fn(value_);
  }
  template <class F>
  auto with(F&& fn) const -> decltype(fn(std::declval<const T&>())) {
    std::lock_guard lock(mutex_);
    return fn(value_);
  }
  T copy() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // The lock and the value, for code that takes this lock itself.
  std::mutex& mutex() const { return mutex_; }
  T& guarded() { return value_; }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// The engine as the program reaches it: the commands that never wait and the
// recorder's meter, both words read without a lock.
class EngineControl {
 public:
  virtual ~EngineControl() = default;
  // Stop (reason user); false when the dispatcher is gone (busy).
  virtual bool request_stop() = 0;
  // Toggle from source; false when the command could not be handed over.
  virtual bool request_toggle(ql::engine::CaptureSource source) = 0;
  // The recorder meter: recording flag and latest input level.
  virtual bool recording() const = 0;
  virtual float input_level() const = 0;
};

// The dictation pipeline's entry for engine events; called on the pump only.
class EnginePipeline {
 public:
  virtual ~EnginePipeline() = default;
  virtual void handle_engine_event(App& app, ql::engine::EngineEvent event) = 0;
};

// The widget's phases, as the widget snapshot names them.
enum class WidgetPhase : uint8_t { idle, recording, processing, done, copied, error };

// The widget window's view; every call runs on the event-loop thread under
// the widget lock.
class WidgetView {
 public:
  virtual ~WidgetView() = default;
  virtual void widget_tick() = 0;
  virtual void set_fullscreen_suppressed(bool suppressed) = 0;
  virtual void apply_screen_layout(const platform::ScreenLayout& layout) = 0;
  virtual void toggle_widget_visibility() = 0;
  // A take's progress: the phase and its text (replacing the previous text; none clears it).
  virtual void set_phase(WidgetPhase phase, std::optional<std::string> text) = 0;
  // A recording started: the recording phase, with the widget's placement rules.
  virtual void enter_recording() = 0;
  // Follows a widget drag; true when the widget's stored position changed.
  virtual bool follow_drag(int32_t x, int32_t y, bool cancelled) = 0;
  // Saves the stored position to ui-state.json (on the "ql-ui-state" thread).
  virtual void save_position() = 0;
  // The live text of a streamed take (capture id); a view without live text ignores them.
  virtual void begin_live_text(uint64_t /*capture_id*/) {}
  virtual void update_live_text(std::string_view /*committed*/, std::string_view /*tentative*/,
                                uint64_t /*capture_id*/) {}
  virtual void end_live_text(uint64_t /*capture_id*/) {}
};

// What the program's core calls in the command layer and the bindings.
class CommandHooks {
 public:
  virtual ~CommandHooks() = default;
  // Ends a running binding capture as cancelled, without an input.
  virtual void emit_binding_captured_cancelled(App& app) = 0;
  // Sets the shortcuts-paused flag and everything that follows it.
  virtual void set_shortcuts_paused(App& app, bool paused) = 0;
};

// What a command waiting for a recording start receives: the capture id, or
// the engine's code when the start failed.
using StartAnswer = std::variant<uint64_t, ql::engine::EngineErrorCode>;
// A one-shot channel (capacity 1): answering it never blocks.
using StartWaiter = ql::rt::Sender<StartAnswer>;

// The last input hook report, kept to decide which events a new report causes.
struct HookSummary {
  uint32_t reinstalls = 0;
  uint32_t lost_probes = 0;
  std::optional<bool> keyboard_installed;  // unknown until the first report
  bool mouse_installed = false;
  std::optional<bool> last_selftest_ok;
  std::vector<std::string> refused_bindings;  // grabs another program holds
  uint32_t withdrawn_presses = 0;
  bool operator==(const HookSummary&) const = default;
};

// The dictation pipeline's runtime record, behind the runtime lock.
struct RuntimeState {
  uint64_t recording_capture_id = 0;
  uint64_t recording_started_ms = 0;  // Unix milliseconds of that recording's start
  // Set from the engine's recording-started event until the recording stops or fails.
  std::optional<ql::rt::MonoTime> recording_started_at;
  // The take whose progress the widget shows.
  uint64_t shown_capture_id = 0;
  // The error code the status shows: an engine error name or a take's errorCode.
  std::optional<std::string> last_error;
  // Commands waiting for the next recording start.
  std::vector<StartWaiter> start_waiters;
  // A binding capture of the Shortcuts page runs while its deadline is set.
  std::optional<ql::rt::MonoTime> capture_deadline;
  uint32_t binding_capture_id = 0;
  ql::engine::BindingAction binding_capture_action = ql::engine::BindingAction::None;
  // When binding activity last caused a bindings-changed event.
  std::optional<ql::rt::MonoTime> bindings_emitted_at;
  // RFC 3339 time of the latest activity per binding action (the four slots).
  std::array<std::optional<std::string>, 4> last_detected;
  // Capture id -> take id of every text offered to the insert queue and not yet reported.
  std::map<uint64_t, std::string> pending_deliveries;
  // Takes being transcribed again by takes_retry; the worker removes them.
  std::set<std::string> retrying_takes;
  HookSummary hook_summary;
  // Captured takes queued to or being transcribed by the worker (never below 0).
  uint32_t pending_jobs = 0;
  bool shortcuts_paused = false;
  // Takes the engine stopped that the pipeline has not stored yet.
  uint32_t unstored_takes = 0;
};

// The shared state. Stores of other parts are reached through their own
// records; the fields here are the ones the core itself uses.
struct AppState {
  std::shared_ptr<EngineControl> engine;
  log::LogSender log;
  std::shared_ptr<EnginePipeline> pipeline;
  std::shared_ptr<CommandHooks> commands;
  std::shared_ptr<platform::ScreenSource> screen;
  // Raised by the transcription and polish-retry workers around each job.
  std::shared_ptr<std::atomic<uint64_t>> active_jobs = std::make_shared<std::atomic<uint64_t>>(0);
  std::filesystem::path data_folder;
  std::filesystem::path audio_folder;
  // The settings record behind the settings lock.
  std::shared_ptr<settings::SettingsStore> settings;
  // The other stores, each behind its own lock.
  std::shared_ptr<bindings::BindingsStore> bindings;
  // The takes (the takes lock; takes.json is written while it is held) and
  // the dictionary entries (the dictionary lock).
  Locked<store::TakesStore> takes;
  Locked<store::DictionaryStore> dictionary;

  // The account state and its worker (the worker ends with the runtime).
  std::shared_ptr<account::AccountState> account;
  std::shared_ptr<account::AccountRuntime> account_runtime;
  // The recognition service client and the model downloads.
  std::shared_ptr<sidecar::SidecarClient> sidecar;
  std::shared_ptr<models::fetch::DownloadManager> downloads;

  Locked<RuntimeState> runtime;
  // Empty until the widget window exists.
  Locked<std::shared_ptr<WidgetView>> widget;
  // The "Pause shortcuts" entry's id once the tray menu exists.
  Locked<std::optional<std::string>> pause_entry;

  // The widget window's messages to the pump (its new DPI).
  ql::rt::Sender<uint32_t> widget_messages;
  // Without an engine: keeps the pump's engine channel open.
  ql::engine::EventsSender idle_engine_events;

  bool start_hidden = false;  // written once, before registration
  std::atomic<bool> ui_bootstrapped{false};
  // Written on the event-loop thread, read anywhere; a reader may see the previous value.
  std::atomic<bool> main_window_shown{false};
  // Whether a notification-area host shows the tray icon, as last reported
  // on the event-loop thread; the main page's close button reads it.
  std::atomic<bool> tray_host{false};
};

// A slot set at most once; readers on any thread.
template <class T>
class SetOnce {
 public:
  // False, and value dropped, when the slot was already set.
  bool set(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    if (value_) return false;
    value_ = std::move(value);
    return true;
  }
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

// The application handle: the shell, the clock, the registered states and the
// program's named helper threads. Threads started through it are joined when
// it is destroyed, so it must outlive nothing they use.
class App {
 public:
  explicit App(shell::Shell& shell, const ql::rt::Clock& clock = ql::rt::system_clock());
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  shell::Shell& shell() const { return shell_; }
  const ql::rt::Clock& clock() const { return clock_; }

  // None before registration.
  std::shared_ptr<AppState> state() const { return state_.get(); }
  bool manage(std::shared_ptr<AppState> state) { return state_.set(std::move(state)); }
  bool manage_watchers(std::shared_ptr<platform::PlatformWatchers> watchers) {
    return watchers_.set(std::move(watchers));
  }

  // Starts a named thread; false when it could not be started.
  bool spawn(std::string name, std::function<void()> body);
  // Tests: the next spawn fails.
  void fail_next_spawn() { fail_next_spawn_ = true; }

  // Logs through the registered state's sender; dropped before registration.
  void log(std::string_view cat, std::string_view msg, nlohmann::json data = nlohmann::json::object()) const;

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  shell::Shell& shell_;
  const ql::rt::Clock& clock_;
  SetOnce<AppState> state_;
  SetOnce<platform::PlatformWatchers> watchers_;
  std::mutex workers_mutex_;
  std::vector<Worker> workers_;
  std::atomic<bool> fail_next_spawn_{false};
};

}  // namespace quillora::app
