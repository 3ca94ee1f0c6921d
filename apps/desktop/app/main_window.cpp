#include "app/main_window.h"

#include "app/tray.h"

namespace quillora::app {

void show_main_window(App& app) {
  auto& shell = app.shell();
  if (!shell.has_window("main")) return;
  shell::show_and_focus(shell, "main");
  if (auto state = app.state()) state->main_window_shown.store(true);
}

void hide_main_window(App& app) {
  auto& shell = app.shell();
  if (!shell.has_window("main")) return;
  shell.hide_window("main");
  if (auto state = app.state()) state->main_window_shown.store(false);
}

bool on_close_requested(App& app, std::string_view label) {
  if (label != "main") return false;
  hide_main_window(app);
  // Without a notification-area host nobody can reach the tray's "Quit":
  // closing the main window is then the way out, along Quit's own path.
  if (!app.shell().tray_host_present()) request_quit(app);
  return true;
}

}  // namespace quillora::app
