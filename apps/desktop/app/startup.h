#pragma once
// The program's start-up (setup_app), run once on the event-loop thread when
// the loop starts, and its exit steps. The platform's pieces and the parts of
// later subsystems come in through StartupOptions, so tests run the sequence
// on fakes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account/credential_store.h"
#include "account/state.h"
#include "app/app_state.h"
#include "autostart/autostart.h"
#include "config/app_config.h"
#include "local/process_launcher.h"
#include "local/sidecar_client.h"
#include "models/download_manager.h"
#include "platform/linux/https_transport.h"
#include "platform/screen_source.h"
#include "platform/watchers.h"
#include "records/engine_event.h"
#include "records/engine_records.h"
#include "updates/updates.h"

namespace quillora::app {

// True when an argument (the program path included) is exactly "--hidden".
bool has_hidden_argument(int argc, const char* const* argv);

// The started engine: the handle the program keeps and the receiving end of
// its events for the pump.
struct EngineStart {
  std::shared_ptr<EngineControl> control;
  ql::engine::EventsReceiver events;
};

// The platform facilities start-up uses; each empty one means "none here".
struct StartupPlatform {
  std::function<std::unique_ptr<platform::ScreenSource>()> screen;
  std::function<platform::WatcherStart(platform::DisplaySender)> display_listener;
  std::function<platform::WatcherStart(platform::ForegroundMemory&)> focus_watch;
  // Whether the desktop asks for dark colours; none when it does not say.
  std::function<std::optional<bool>()> system_prefers_dark;
  std::shared_ptr<autostart::AutostartEntryStore> autostart;
  std::shared_ptr<account::CredentialStore> credential_store;
  account::BrowserOpener open_browser;
  // The model server's transport; the account makes its own when empty.
  std::shared_ptr<platform::HttpsTransport> model_transport;
  std::shared_ptr<platform::HttpsTransport> account_transport;
  std::shared_ptr<sidecar::ProcessLauncher> launcher;
};

// The parts of other subsystems that start-up starts; each may be empty.
struct StartupParts {
  std::function<EngineStart(const ql::engine::EngineConfig&)> start_engine;
  // After the shared state is registered: the transcription and polish-retry workers.
  std::function<void(App&)> start_workers;
  // After the widget window exists: its view (under the widget lock) and the live-stream manager.
  std::function<std::shared_ptr<WidgetView>(App&)> make_widget_view;
  std::function<void(App&)> start_live;
  // The service preload 10 s after start-up.
  std::function<void(App&)> start_preload;
  // Where the model downloads' events go.
  std::function<void(App&, const models::fetch::DownloadEvent&)> download_event;
  // Where the service client's lifecycle events go; dropped when empty.
  std::function<void(App&, const sidecar::SidecarEvent&)> sidecar_event;
  // The update task.
  std::function<void(App&)> start_updates;
};

struct StartupOptions {
  bool hidden = false;  // from the command line
  const config::Context* context = nullptr;
  // The data folder; none when the home folder is unknown (fatal).
  std::optional<std::filesystem::path> data_folder;
  // QUILLORA_SITE_URL as set, when set.
  std::optional<std::string> site_override;
  // ql-local beside the program; none when the program folder is unknown.
  std::optional<std::filesystem::path> service_executable;
  std::optional<uint32_t> service_threads;  // from the processor topology when empty
  std::optional<std::filesystem::path> executable;  // this program, for start at login
  std::string models_base;
  std::string models_public_key;
  StartupPlatform platform;
  StartupParts parts;
};

// The window background for the theme setting ("light", "dark", "system").
shell::Rgba theme_background(store::Theme theme, const std::function<std::optional<bool>()>& system_prefers_dark);

// The update task over this state: neighbours read from AppState, releases
// from the configured manifest over the program's HTTPS transport. preload
// starts the service again after a failed install. Returns the context the
// update commands share with the task (it keeps its host alive). A build
// without an update configuration starts no task.
std::shared_ptr<const updates::UpdateContext> start_update_task(App& app, const config::AppConfig& config,
                                                               std::function<void(App&)> preload);

// The start-up sequence. Returns the error text of a fatal step, none on success.
std::optional<std::string> setup_app(App& app, StartupOptions options);

// The exit steps once the event loop has ended: the service is shut down,
// before_record runs (when set), "app"/"exit" is logged and the log is given
// a bounded moment to reach the disk. Nothing when no state was ever
// registered.
void on_exit(App& app, const std::function<void()>& before_record = {});

// Writes text to fatal.txt in folder (created 0700 when missing and checked to
// be ours; the file is opened without following links and replaced whole).
// False when it could not be written.
bool write_fatal_file(const std::filesystem::path& folder, std::string_view text);
// The data folder when known, else $TMPDIR/<identifier> (or /tmp/<identifier>).
std::filesystem::path fatal_folder(const std::optional<std::filesystem::path>& data_folder,
                                   std::string_view identifier);

}  // namespace quillora::app
