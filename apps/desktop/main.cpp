// Entry of the desktop program: the built-in configuration, the single
// instance, the web-view shell with its handlers, start-up on the first turn
// of the event loop, and the exit steps once the loop has ended.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include "app/app_state.h"
#include "app/main_window.h"
#include "account/startup.h"
#include "app/startup.h"
#include "app/tray.h"
#include "app_version.h"
#include "autostart/autostart.h"
#include "config/app_config.h"
#include "ipc/command_dispatch.h"
#include "ipc/test_page_tap.h"
#include "local/process_launcher.h"
#include "models/model_http.h"
#include "models/model_server.h"
#include "platform/data_folder.h"
#include "program/recording_and_pipeline.h"
#include "program/local_recognition.h"
#include "program/floating_widget.h"
#include "platform/linux/browser_opener.h"
#include "platform/linux/desktop_theme.h"
#include "platform/linux/https_transport.h"
#include "platform/linux/secret_credential_store.h"
#include "platform/linux/x11_screen.h"
#include "shell/platform/linux/gtk_shell.h"
#include "shell/platform/linux/single_instance_linux.h"
#include "shell/shell.h"

// Runs the desktop process from its arguments to its exit code. app_main claims the single
// instance, creates the shell, builds App on it, connects the handlers and posts the set-up as a
// task, so that it runs inside the event loop which run() then turns. The options from
// startup_options carry callbacks that fill parts and updates in app_main's frame, and
// register_commands takes both after setup_app. After the loop the order is fixed: detach second
// launches, begin the engine teardown, run the exit steps, flush, end the process.
const quillora::config::PageTable& embedded_page_table();

namespace {

using quillora::app::App;

// A second launch asks for the main window: before the application exists
// the request waits; after the event loop has ended it is dropped.
class SecondLaunches : public std::enable_shared_from_this<SecondLaunches> {
 public:
  // The lock is held across the test of app_ and the post, so detach() cannot clear the pointer
  // between the two. The window is opened by a posted task, not directly by the caller.
  void request() {
    std::lock_guard lock(mutex_);
    if (!app_) {
      pending_ = true;
      return;
    }
    App* app = app_;
    app->shell().post([app] { quillora::app::show_main_window(*app); });
  }
  void attach(App* app) {
    std::lock_guard lock(mutex_);
    app_ = app;
    // pending_ is a flag, not a count: three launches during start-up still open the window with
    // one post.
    if (pending_) app_->shell().post([app] { quillora::app::show_main_window(*app); });
  }
  void detach() {
    std::lock_guard lock(mutex_);
    app_ = nullptr;
  }

 private:
  std::mutex mutex_;
  App* app_ = nullptr;
  bool pending_ = false;
};

// A fatal end: the text to fatal.txt, beside a line on the error output.
void report_fatal(const std::optional<std::filesystem::path>& data_folder, std::string_view identifier,
                  const std::string& text) {
  std::fprintf(stderr, "Quillora: %s\n", text.c_str());
  // Without a data folder, or when the write there fails, a second try goes to the folder
  // fatal_folder picks without one. Its result is dropped because the text is already on the error
  // output.
  if (data_folder && quillora::app::write_fatal_file(*data_folder, text)) return;
  (void)quillora::app::write_fatal_file(quillora::app::fatal_folder(std::nullopt, identifier), text);
}

// The returned callbacks keep references to parts, widget and updates, and the options keep the
// address of context. All four must outlive the application's use of the options; app_main holds
// them in its own frame until the process ends.
quillora::app::StartupOptions startup_options(
    const quillora::config::Context& context, bool hidden, const std::optional<std::filesystem::path>& data_folder,
    std::shared_ptr<quillora::program::ProgramParts>& parts, quillora::program::WidgetParts& widget,
    std::shared_ptr<const quillora::updates::UpdateContext>& updates) {
  namespace platform = quillora::platform;
  quillora::app::StartupOptions o;
  o.hidden = hidden;
  o.context = &context;
  o.data_folder = data_folder;
  o.site_override = quillora::account::site_override_from_environment();
  o.service_executable = quillora::sidecar::service_executable_path();
  o.executable = quillora::autostart::current_executable();
  auto server = quillora::models::built_in_model_server();
  std::string ca_file;
  // A test server replaces the address and the public key together, since server is assigned as a
  // whole before either is read. Its CA file goes to the model transport alone.
  if (auto test = quillora::models::test_model_server_from_environment()) {
    server = test->server;
    ca_file = test->ca_file;
  }
  o.models_base = server.base;
  o.models_public_key = server.public_key_text;

  auto& p = o.platform;
  // These platform entries are callables, so the X11 connection is opened when start-up asks for
  // it, not while the options are being filled.
  p.screen = [] { return std::unique_ptr<platform::ScreenSource>(platform::x11::X11ScreenSource::connect()); };
  p.display_listener = [](platform::DisplaySender sender) {
    return platform::x11::spawn_display_listener(std::move(sender));
  };
  p.focus_watch = [](platform::ForegroundMemory& memory) { return platform::x11::spawn_focus_watch(memory); };
  p.system_prefers_dark = platform::desktop_prefers_dark;
  if (auto entry = quillora::autostart::autostart_entry_path(context.config.identity.identifier))
    p.autostart = std::make_shared<quillora::autostart::XdgAutostartStore>(*entry);
  p.credential_store = platform::make_secret_credential_store(std::string(context.config.identity.identifier));
  p.open_browser = platform::system_browser_opener();
  p.model_transport = platform::make_https_transport({quillora::models::fetch::model_user_agent(), ca_file});

  o.parts.start_engine = quillora::program::start_engine;
  // The local parts and the update task need the pipeline, which does not exist yet. They share
  // this slot instead, and start_workers fills it once the pipeline is up; if start_pipeline
  // returns null, the slot stays unset.
  auto slot = std::make_shared<quillora::program::PartsSlot>();
  o.parts.start_workers = [&parts, slot](App& app) {
    parts = quillora::program::start_pipeline(app);
    if (parts) slot->set(parts);
  };
  quillora::program::add_local_parts(o.parts, slot);
  o.parts.make_widget_view = [&widget](App& app) { return widget.make_view(app); };
  o.parts.start_updates = [&context, &updates, slot](App& app) {
    updates = quillora::app::start_update_task(app, context.config, quillora::program::local_preload(slot));
  };
  return o;
}

// Returns 0 for --version and for a second launch that reached the running program, and 1 when
// that program did not answer or the shell could not be created. Past that point it does not
// return: the process ends at _Exit.
int app_main(int argc, char** argv) {
  // Handled before the instance claim, so it also answers while the program is running.
  if (argc > 1 && std::string_view(argv[1]) == "--version") {
    std::printf("Quillora %s\n", QUILLORA_VERSION);
    return 0;
  }
  const bool hidden = quillora::app::has_hidden_argument(argc, argv);
  const quillora::config::Context context = quillora::config::generate_context(embedded_page_table());
  const std::string_view identifier = context.config.identity.identifier;
  const auto data_folder = quillora::platform::data_folder(identifier);

  auto launches = std::make_shared<SecondLaunches>();
  // Claimed before the shell exists, so a second launch ends without creating a web view. The
  // callback shares ownership of launches, as a request can arrive before App is built.
  auto claim = quillora::shell::claim_single_instance(identifier, [launches] { launches->request(); });
  if (auto* second = std::get_if<quillora::shell::SecondInstance>(&claim)) {
    if (second->delivered) return 0;
    std::fprintf(stderr, "Quillora is already running but did not answer\n");
    return 1;
  }
  if (auto* error = std::get_if<quillora::shell::InstanceError>(&claim))
    std::fprintf(stderr, "Quillora: running without the single-instance guard: %s\n", error->message.c_str());

  auto created = quillora::shell::GtkShell::create(
      context, data_folder ? std::optional(*data_folder / "webview") : std::nullopt);
  if (auto* failure = std::get_if<quillora::shell::Status>(&created)) {
    report_fatal(data_folder, identifier, failure->error);
    return 1;
  }
  auto shell = std::move(std::get<std::unique_ptr<quillora::shell::GtkShell>>(created));
  int status = 0;
  {
    App app(*shell);
    // The command layer's runtime ends before the application, so no task
    // answers into a program that is gone.
    quillora::ipc::CommandRuntime command_runtime;
    quillora::ipc::CommandDispatch commands(command_runtime);
    quillora::ipc::register_invoke_handler(*shell, commands);
    shell->set_close_handler([&app](std::string_view label) { return quillora::app::on_close_requested(app, label); });
    quillora::program::WidgetParts widget(app);
    shell->set_menu_handler([&app, &widget](std::string_view id) {
      quillora::app::on_menu_event(app, id, [&widget](App&, std::string_view item) { widget.on_menu_item(item); });
    });
    shell->set_tray_click_handler([&app] { quillora::app::on_tray_icon_click(app); });
    shell->set_tray_host_handler([&app](bool present) { quillora::app::on_tray_host_changed(app, present); });
    // A logout's SIGTERM takes Quit's path: a take in progress is finished first.
    shell->set_termination_handler([&app] { quillora::app::request_quit(app); });

    bool setup_failed = false;
    std::shared_ptr<quillora::program::ProgramParts> parts;
    std::shared_ptr<const quillora::updates::UpdateContext> updates;
    std::shared_ptr<quillora::ipc::PageTap> page_tap;
    // Capturing by reference is sound because this frame lives until _Exit. A failure in here
    // cannot return from app_main, so fail records it in setup_failed and asks the loop to end.
    shell->post([&] {
      auto fail = [&](const std::string& error) {
        report_fatal(data_folder, identifier, error);
        setup_failed = true;
        app.shell().exit(1);
      };
      if (auto error =
              quillora::app::setup_app(app, startup_options(context, hidden, data_folder, parts, widget, updates))) {
        fail(*error);
        return;
      }
      // Runs after setup_app because parts and updates are filled by the callbacks in its options.
      // A single command without a body ends start-up.
      const auto missing = quillora::program::register_commands(commands, app, parts, widget, updates);
      if (!missing.empty()) {
        fail(quillora::program::missing_bodies_text(missing));
        return;
      }
      page_tap = quillora::ipc::connect_page_tap_from_environment(*shell, commands);
      // The last step of a successful set-up, so a waiting launch cannot show the window of a
      // half-built program.
      launches->attach(&app);
    });
    status = shell->run();
    // Comes first after the loop, since a task posted from now on would find no loop to run it.
    launches->detach();
    // The engine goes down beside the exit steps: what the insert worker
    // still owns on the clipboard is handed to the clipboard manager.
    const auto teardown_deadline = app.clock().now() + quillora::program::kEngineTeardownLimit;
    // The deadline was fixed before the teardown began, so time spent in the exit steps before the
    // wait counts against it: after 1 s there, the wait is 1 s shorter. A timeout is ignored and
    // the exit goes on.
    auto engine_down = quillora::program::begin_engine_teardown(app);
    // What the teardown causes is logged before "exit", the last record.
    quillora::app::on_exit(app, [&] { (void)engine_down.wait_until(teardown_deadline, app.clock()); });
    // Makes a failed set-up end with 1 whatever run() returned.
    if (setup_failed) status = 1;
    // The program's other worker threads are never joined: they end with
    // the process, once the exit steps above have run.
    std::fflush(nullptr);
    // _Exit runs no destructors and flushes no streams, hence the fflush before it. App is
    // therefore not destroyed under threads that still use it.
    std::_Exit(status);
  }
}

}  // namespace

int main(int argc, char** argv) { return app_main(argc, argv); }
