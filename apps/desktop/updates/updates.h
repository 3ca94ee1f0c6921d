#pragma once
// The update task and its operations: the check shared with the command
// updates_check, the automatic cycle that installs once the program has been
// idle, the download with progress events, the install, and the restart
// marker that keeps a restarted program hidden.

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "runtime/clock.h"
#include "store/ipc_error.h"
#include "updates/updater.h"

namespace quillora::updates {

struct AvailableUpdate {
  std::string version;
  std::optional<std::string> notes;
};

struct UpdateStatus {
  std::string current;
  std::optional<AvailableUpdate> available;
};

// Compact JSON, keys in order: {"version", "notes"} and {"current", "available"}.
std::string write_available(const AvailableUpdate& available);
std::string write_status(const UpdateStatus& status);

// What the update task needs of the rest of the program.
class UpdateHost {
 public:
  virtual ~UpdateHost() = default;
  // The setting updates.autoCheck.
  virtual bool auto_check_enabled() = 0;
  // A recording runs or a transcription job is pending.
  virtual bool take_in_progress() = 0;
  // Nothing runs or waits: no take, capture, queued or running job, model download.
  virtual bool app_idle() = 0;
  virtual bool main_window_shown() = 0;
  // The folder that holds settings.json.
  virtual std::filesystem::path data_folder() = 0;
  // An event to the window "main" with its JSON payload text.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // A record in the log category "updates".
  virtual void log(std::string_view event, nlohmann::json data) = 0;
  // Stops the recognition service; starts it again.
  virtual void shutdown_recognition() = 0;
  virtual void restart_recognition() = 0;
};

// Runs the installer for verified package bytes: switches the program over
// and replaces this process, so it returns only on failure, with why.
using InstallerFunction = std::function<std::string(const Release& release, std::string_view package)>;

struct UpdateContext {
  UpdateHost* host = nullptr;
  const ql::rt::Clock* clock = nullptr;
  std::string current_version;
  std::function<std::variant<Updater, UpdaterError>()> make_updater;
  InstallerFunction run_installer;
  // True while an update is being downloaded and installed; shared with the command.
  std::atomic<bool>* install_flag = nullptr;
  // The build has an update configuration (a release key): without one no
  // check can work, so none runs by itself and the page offers none.
  bool configured = false;
};

// A release the check found, with the verified package once downloaded.
struct DownloadedUpdate {
  Release release;
  std::string package;
};

inline constexpr std::chrono::seconds kFirstCheckDelay{8};
inline constexpr std::chrono::seconds kCycleInterval{21600};
inline constexpr std::chrono::seconds kIdlePoll{15};
inline constexpr std::chrono::seconds kIdleNeeded{120};
inline constexpr std::string_view kRestartMarker = "update-restart-hidden";

// internal (1) "<context>: <text>".
store::IpcError context_error(std::string_view context, std::string_view text);

store::IpcResult<std::optional<Release>> check(const UpdateContext& ctx);
store::IpcResult<UpdateStatus> check_command(const UpdateContext& ctx);
// Checks again, sends "update-installing" and downloads with "update-progress" events.
store::IpcResult<DownloadedUpdate> download_install(const UpdateContext& ctx);
// Writes the marker when the main window is hidden, stops the recognition
// service, verifies the bytes again and runs the installer. Refuses with
// busy while a take or other work is in progress. On failure the
// recognition service is started again. Returns only on failure (or when a
// test installer returns "").
std::optional<store::IpcError> install(const UpdateContext& ctx, const DownloadedUpdate& update);

// The command updates_install: the install flag, the busy refusals, the download and the install.
std::optional<store::IpcError> install_command(const UpdateContext& ctx);

// Returns once the program has been idle for 120 s in one stretch.
void wait_until_idle(const UpdateContext& ctx);
// One automatic cycle.
void task_body(const UpdateContext& ctx);
// The thread body: first check after 8 s, then every 6 h after each cycle
// ends, while keep_running holds (checked after each pause).
void task_entry(const UpdateContext& ctx, const std::function<bool()>& keep_running);

// Start-up: true when the restart marker in data_folder was written at most
// 600 s before now (a time in the future does not count). The marker is
// removed in every case.
bool take_restart_marker(const std::filesystem::path& data_folder, int64_t now_unix_ms);

}  // namespace quillora::updates
