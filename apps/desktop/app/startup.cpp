#include "app/startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "account/api.h"
#include "account/startup.h"
#include "app/account_events.h"
#include "app/main_window.h"
#include "app/pump.h"
#include "app/tray.h"
#include "bindings/bindings_file.h"
#include "bindings/bindings_store.h"
#include "bindings/hook_config.h"
#include "ipc/events.h"
#include "local/sidecar_client.h"
#include "models/download_manager.h"
#include "models/model_http.h"
#include "models/model_server.h"
#include "platform/data_folder.h"
#include "settings/recorder_settings.h"
#include "store/settings_repair.h"
#include "updates/app_host.h"
#include "updates/updates.h"

namespace quillora::app {

namespace fs = std::filesystem;

namespace {

constexpr auto kShowFallbackDelay = std::chrono::seconds(4);
// Test builds may lengthen the wait, so a test on a busy machine can tell the
// pages' own show from the fallback's.
constexpr const char* kTestShowFallbackVariable = "QUILLORA_TEST_SHOW_FALLBACK_MS";
constexpr auto kExitLogFlush = std::chrono::seconds(1);
constexpr const char* kSettingsFileName = "settings.json";
constexpr const char* kModelsFolderName = "models";

std::chrono::milliseconds show_fallback_delay() {
#if QL_TEST_SEAMS
  if (const char* v = std::getenv(kTestShowFallbackVariable); v != nullptr && *v != '\0') {
    char* end = nullptr;
    errno = 0;
    const long long ms = std::strtoll(v, &end, 10);
    if (errno == 0 && *end == '\0' && ms >= 0) return std::chrono::milliseconds(ms);
  }
#else
  (void)kTestShowFallbackVariable;
#endif
  return kShowFallbackDelay;
}

// "ql-show-fallback": shows the main window when the pages never said they were ready.
void spawn_show_fallback(App& app) {
  app.spawn("ql-show-fallback", [&app, delay = show_fallback_delay()] {
    app.clock().sleep_for(delay);
    auto state = app.state();
    if (!state || state->ui_bootstrapped.load()) return;
    app.log("app", "shownWithoutBootstrap");
    app.shell().post([&app] { show_main_window(app); });
  });
}

// What the update task asks of the rest of the program.
class StateUpdateNeighbours final : public updates::UpdateNeighbours {
 public:
  StateUpdateNeighbours(App& app, std::function<void(App&)> preload) : app_(app), preload_(std::move(preload)) {}
  bool downloads_active() override {
    auto state = app_.state();
    return state && state->downloads && state->downloads->downloads_active();
  }
  bool job_queues_empty() override {
    auto state = app_.state();
    return !state || state->runtime.with([](const RuntimeState& r) { return r.pending_jobs == 0; });
  }
  void shutdown_recognition() override {
    if (auto state = app_.state(); state && state->sidecar) sidecar::shutdown(*state->sidecar);
  }
  void restart_recognition() override {
    if (preload_) preload_(app_);
  }

 private:
  App& app_;
  std::function<void(App&)> preload_;
};

}  // namespace

std::shared_ptr<const updates::UpdateContext> start_update_task(App& app, const config::AppConfig& config,
                                                               std::function<void(App&)> preload) {
  auto host = std::make_shared<updates::AppUpdateHost>(
      app, std::make_shared<StateUpdateNeighbours>(app, std::move(preload)));
  auto transport = platform::make_https_transport({account::api::user_agent(), ""});
  updates::UpdateContext ctx = updates::make_context(*host, app.clock(), config, std::move(transport), {});
  // A build without an update configuration never checks by itself.
  if (ctx.configured) (void)updates::spawn_task(host, ctx);
  // The commands' copy holds the host as long as they may run.
  struct Shared {
    std::shared_ptr<updates::AppUpdateHost> host;
    updates::UpdateContext ctx;
  };
  auto shared = std::make_shared<Shared>(Shared{std::move(host), std::move(ctx)});
  return std::shared_ptr<const updates::UpdateContext>(shared, &shared->ctx);
}

bool has_hidden_argument(int argc, const char* const* argv) {
  for (int i = 0; i < argc; ++i)
    if (argv[i] && std::string_view(argv[i]) == "--hidden") return true;
  return false;
}

shell::Rgba theme_background(store::Theme theme, const std::function<std::optional<bool>()>& system_prefers_dark) {
  bool dark = theme == store::Theme::Dark;
  if (theme == store::Theme::System && system_prefers_dark) dark = system_prefers_dark().value_or(false);
  return dark ? shell::kDarkBackground : shell::kLightBackground;
}

std::optional<std::string> setup_app(App& app, StartupOptions o) {
  const ql::rt::Clock& clock = app.clock();
  const config::AppConfig& config = o.context->config;

  // 1. The data folder.
  if (!o.data_folder) return "the data folder is unknown: no home folder";
  const fs::path data = *o.data_folder;

  // 2. A restart by the updater while the main window was hidden stays hidden.
  const bool restarted_hidden = updates::take_restart_marker(data, clock.now_unix_ms());
  const bool start_hidden = o.hidden || restarted_hidden;

  // 3-4. The folders, private to the user (an existing data folder too);
  // only the data and audio folders are essential.
  const fs::path audio = data / platform::kAudioFolderName;
  const fs::path logs = data / platform::kLogsFolderName;
  if (auto error = platform::make_private_folder_tree(data)) return *error;
  if (auto error = platform::make_private_folder_tree(audio)) return *error;
  (void)platform::make_private_folder_tree(logs);

  // 5-6. The log.
  auto [log_tx, log_rx] = log::make_log_channel();
  (void)log::start_log_writer_thread(std::move(log_rx), logs);
  log::log_event(log_tx, "app", "started", {{"hidden", start_hidden}, {"version", std::string(config.identity.version)}},
                 clock);
  const store::StoreContext ctx{log_tx, &clock};

  // 7-9. The stores.
  auto settings_store = std::make_shared<settings::SettingsStore>(data / kSettingsFileName,
                                                                  store::load_settings_with_repair(data, ctx));
  const store::Settings settings = settings_store->settings();
  auto bindings_store = std::make_shared<bindings::BindingsStore>(bindings::load_bindings(data, ctx));
  store::DictionaryLoad dictionary = store::load_dictionary_store(data, ctx);
  store::TakesStore takes = store::load_takes_store(data, dictionary.skipped, ctx);
  (void)store::drop_expired_takes(takes, settings.privacy.history_retention, ctx);

  // 10. The engine.
  EngineStart engine;
  if (o.parts.start_engine) {
    ql::engine::EngineConfig engine_config;
    engine_config.hook = bindings::hook_config_from_bindings(bindings_store->copy(), false);
    engine_config.takes_folder = audio;
    engine_config.recorder = settings::build_recorder_settings(settings);
    engine = o.parts.start_engine(engine_config);
  }

  auto state = std::make_shared<AppState>();

  // 11. Site address and account.
  account::AccountStartupOptions account_options;
  account_options.site_override = o.site_override;
  account_options.log = log_tx;
  account_options.event_sink = [&app](const account::AccountEvent& event) {
    ipc::forward_account_events(app.shell(), account_event_of(event));
  };
  account_options.open_browser = o.platform.open_browser;
  account_options.credential_store = o.platform.credential_store;
  account_options.transport = o.platform.account_transport;
  account_options.clock = &clock;
  state->account_runtime = std::make_shared<account::AccountRuntime>(account::start_account(std::move(account_options)));
  state->account = state->account_runtime->state();

  // 12. The recognition service client; no process starts yet.
  sidecar::ClientOptions client_options;
  client_options.clock = &clock;
  client_options.launcher = o.platform.launcher;
  client_options.thread_count = o.service_threads;
  const fs::path models = data / kModelsFolderName;
  // The local engines' lifecycle logs and announces the service's events.
  state->sidecar = sidecar::SidecarClient::create(
      o.service_executable, models,
      [&app, handler = o.parts.sidecar_event](const sidecar::SidecarEvent& event) {
        if (handler) handler(app, event);
      },
      std::move(client_options));

  // 13. The model server client; a build without a model server has none,
  // and its engines view says that downloads are not available.
  if (o.platform.model_transport && models::model_server_configured({o.models_base, o.models_public_key})) {
    models::fetch::DownloadManagerOptions download_options;
    download_options.models_folder = models;
    download_options.http = models::fetch::make_model_http(o.platform.model_transport);
    download_options.base = o.models_base;
    download_options.public_key_text = o.models_public_key;
    download_options.clock = &clock;
    download_options.sink = [&app, handler = o.parts.download_event](const models::fetch::DownloadEvent& event) {
      if (handler) handler(app, event);
    };
    state->downloads = models::fetch::DownloadManager::create(std::move(download_options));
  }

  // 16. The shared state.
  state->engine = engine.control;
  state->log = log_tx;
  state->data_folder = data;
  state->audio_folder = audio;
  state->settings = settings_store;
  state->bindings = bindings_store;
  state->dictionary.with([&](store::DictionaryStore& d) { d = std::move(dictionary.store); });
  state->takes.with([&](store::TakesStore& t) { t = std::move(takes); });
  state->start_hidden = start_hidden;
  if (o.platform.screen) state->screen = o.platform.screen();
  if (!app.manage(state)) return "the application state was registered twice";

  // 14-15. The polishing client and the workers.
  if (o.parts.start_workers) o.parts.start_workers(app);

  // 17-18. The theme and the main window.
  const shell::Rgba background = theme_background(settings.appearance.theme, o.platform.system_prefers_dark);
  if (auto status = app.shell().create_window(shell::main_window_spec(background)); !status.ok()) return status.error;

  // 19-20. The widget window and its message channel.
  auto [widget_tx, widget_rx] = ql::rt::make_channel<uint32_t>(std::nullopt);
  if (auto status = app.shell().create_window(shell::widget_window_spec()); !status.ok()) return status.error;
  state->widget_messages = widget_tx;

  // 22-24. The widget's view; with it the window's scale changes reach the pump.
  bool subclassed = false;
  if (o.parts.make_widget_view) {
    auto view = o.parts.make_widget_view(app);
    subclassed = view != nullptr;
    state->widget.with([&](std::shared_ptr<WidgetView>& slot) { slot = std::move(view); });
  }

  // 25. The live-stream manager.
  if (o.parts.start_live) o.parts.start_live(app);

  // 26.
  app.log("widget", "created", {{"subclassed", subclassed}});

  // 27. The notification-area icon and menu.
  if (auto status = app.shell().create_tray(shell::tray_icon_spec()); !status.ok()) return status.error;
  state->pause_entry.with([](std::optional<std::string>& entry) { entry = std::string(kTrayPause); });
  state->tray_host.store(app.shell().tray_host_present());

  // 28-29. The platform watchers.
  auto watchers = std::make_shared<platform::PlatformWatchers>();
  auto [display_tx, display_rx] = ql::rt::make_channel<std::string>(std::nullopt);
  if (o.platform.display_listener) {
    auto started = platform::log_display_listener_failed(log_tx, o.platform.display_listener(display_tx));
    if (auto* handle = std::get_if<std::unique_ptr<platform::WatcherHandle>>(&started))
      watchers->display = std::move(*handle);
  }
  if (o.platform.focus_watch) {
    auto started = platform::log_focus_watch_failed(log_tx, o.platform.focus_watch(platform::foreground_memory()));
    if (auto* handle = std::get_if<std::unique_ptr<platform::WatcherHandle>>(&started))
      watchers->focus = std::move(*handle);
  }
  app.manage_watchers(watchers);

  // 30. The pump. Without an engine its channel stays open, so the pump
  // keeps serving the windows.
  if (!engine.events.valid()) {
    auto [idle_tx, idle_rx] = ql::engine::make_events_channel();
    state->idle_engine_events = idle_tx;
    engine.events = idle_rx;
  }
  (void)spawn_pump(app, PumpInputs{std::move(engine.events), std::move(display_rx), std::move(widget_rx)});

  // 31. Start at login.
  if (o.platform.autostart) {
    autostart::sync_autostart(log_tx, *o.platform.autostart, o.executable, settings.general.launch_at_login,
                              settings.general.start_hidden);
  }

  // 32. Later jobs.
  if (o.parts.start_preload) o.parts.start_preload(app);
  if (o.parts.start_updates) o.parts.start_updates(app);

  // 33. The show fallback.
  if (!start_hidden) spawn_show_fallback(app);
  return std::nullopt;
}

void on_exit(App& app, const std::function<void()>& before_record) {
  auto state = app.state();
  if (!state) return;
  if (state->sidecar) sidecar::shutdown(*state->sidecar);
  if (before_record) before_record();
  app.log("app", "exit");
  (void)log::flush_log(state->log, kExitLogFlush, app.clock());
}

fs::path fatal_folder(const std::optional<fs::path>& data_folder, std::string_view identifier) {
  if (data_folder) return *data_folder;
  const char* tmp = std::getenv("TMPDIR");
  const fs::path base = tmp && *tmp == '/' ? fs::path(tmp) : fs::path("/tmp");
  return base / std::string(identifier);
}

bool write_fatal_file(const fs::path& folder, std::string_view text) {
  // The temporary folder is shared: the folder must be ours and not a link,
  // and the file is never opened through a link planted there.
  if (platform::make_private_folder_tree(folder)) return false;
  const fs::path file = folder / "fatal.txt";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  return ::close(fd) == 0 && ok;
}

}  // namespace quillora::app
