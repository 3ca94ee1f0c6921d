// Entry of the desktop program: built-in configuration, single instance,
// the web-view shell with its two windows and the tray icon, then the
// event loop.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "app_version.h"
#include "config/app_config.h"
#include "ipc/command_dispatch.h"
#include "platform/data_folder.h"
#include "runtime/clock.h"
#include "runtime/thread_name.h"
#include "shell/platform/linux/gtk_shell.h"
#include "shell/platform/linux/single_instance_linux.h"
#include "shell/shell.h"
#include "updates/updates.h"

const quillora::config::PageTable& embedded_page_table();

namespace {

using quillora::shell::Shell;

constexpr auto kShowFallbackDelay = std::chrono::seconds(4);

bool has_argument(int argc, char** argv, std::string_view wanted) {
  for (int i = 0; i < argc; ++i)
    if (argv[i] && wanted == argv[i]) return true;
  return false;
}

// Where requests to show the main window go (a second launch, the show
// fallback): the shell once it exists, remembered until then, dropped once
// the event loop has ended.
class ShowRequests : public std::enable_shared_from_this<ShowRequests> {
 public:
  // Any thread.
  void request() {
    std::lock_guard lock(mutex_);
    if (!shell_) {
      pending_ = true;
      return;
    }
    shell_->post([self = shared_from_this()] { self->show_now(); });
  }
  // Event-loop thread.
  void attach(Shell* shell) {
    std::lock_guard lock(mutex_);
    shell_ = shell;
    if (pending_) shell_->post([self = shared_from_this()] { self->show_now(); });
  }
  void detach() {
    std::lock_guard lock(mutex_);
    shell_ = nullptr;
  }

 private:
  void show_now() {
    std::lock_guard lock(mutex_);
    if (shell_) quillora::shell::show_and_focus(*shell_, "main");
  }

  std::mutex mutex_;
  Shell* shell_ = nullptr;
  bool pending_ = false;
};

// The shell could not be built: leave its error where the user can find it.
void write_fatal(std::string_view identifier, const std::string& text) {
  std::fprintf(stderr, "Quillora: %s\n", text.c_str());
  auto folder = quillora::platform::data_folder(identifier);
  if (!folder) return;
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  std::ofstream out(*folder / "fatal.txt", std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace

int main(int argc, char** argv) {
  if (has_argument(argc, argv, "--version")) {
    std::printf("Quillora %s\n", QUILLORA_VERSION);
    return 0;
  }
  const quillora::config::Context context = quillora::config::generate_context(embedded_page_table());
  const std::string_view identifier = context.config.identity.identifier;

  auto show_requests = std::make_shared<ShowRequests>();
  auto claim = quillora::shell::claim_single_instance(identifier, [show_requests] { show_requests->request(); });
  if (auto* second = std::get_if<quillora::shell::SecondInstance>(&claim)) {
    if (second->delivered) return 0;
    std::fprintf(stderr, "Quillora is already running but did not answer\n");
    return 1;
  }
  if (auto* error = std::get_if<quillora::shell::InstanceError>(&claim))
    std::fprintf(stderr, "Quillora: running without the single-instance guard: %s\n", error->message.c_str());

  auto data_folder = quillora::platform::data_folder(identifier);
  // A restart by the updater while the main window was hidden stays hidden;
  // the marker goes in every case.
  const bool restarted_hidden =
      data_folder && quillora::updates::take_restart_marker(*data_folder, ql::rt::system_clock().now_unix_ms());
  const bool hidden = has_argument(argc, argv, "--hidden") || restarted_hidden;
  auto created = quillora::shell::GtkShell::create(
      context, data_folder ? std::optional(*data_folder / "webview") : std::nullopt);
  if (auto* failure = std::get_if<quillora::shell::Status>(&created)) {
    write_fatal(identifier, failure->error);
    return 1;
  }
  auto shell = std::move(std::get<std::unique_ptr<quillora::shell::GtkShell>>(created));

  // The command layer: its runtime ends before the shell, so no task
  // answers into a shell that is gone. Commands whose bodies are not
  // registered answer that they are not available in this version.
  quillora::ipc::CommandRuntime command_runtime;
  quillora::ipc::CommandDispatch commands(command_runtime);
  quillora::ipc::register_invoke_handler(*shell, commands);
  Shell* raw = shell.get();
  shell->set_close_handler([raw](std::string_view label) {
    if (label != "main") return false;
    raw->hide_window("main");
    return true;
  });
  shell->set_menu_handler([raw](std::string_view id) {
    if (id == "tray:open") quillora::shell::show_and_focus(*raw, "main");
    else if (id == "tray:quit") raw->exit(0);
  });
  shell->set_tray_click_handler([raw] { quillora::shell::show_and_focus(*raw, "main"); });

  for (const auto& spec : {quillora::shell::main_window_spec(quillora::shell::kLightBackground),
                           quillora::shell::widget_window_spec()}) {
    if (auto status = shell->create_window(spec); !status.ok()) {
      std::fprintf(stderr, "Quillora: %s\n", status.error.c_str());
      return 1;
    }
  }
  if (auto status = shell->create_tray(quillora::shell::tray_icon_spec()); !status.ok()) {
    std::fprintf(stderr, "Quillora: %s\n", status.error.c_str());
    return 1;
  }
  show_requests->attach(raw);

  if (!hidden) {
    // The main window is shown once the pages can ask for it; until then,
    // after a short grace period.
    std::thread([show_requests] {
      ql::rt::set_current_thread_name("ql-show-fallback");
      ql::rt::system_clock().sleep_for(kShowFallbackDelay);
      show_requests->request();
    }).detach();
  }

  int code = shell->run();
  show_requests->detach();
  return code;
}
