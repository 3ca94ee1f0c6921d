/*
 * Moves the main window through the shell and keeps the shared shown and tray-host flags in step;
 * a flag write is skipped while no state is registered.
 */
#include "app/main_window.h"

#include "app/tray.h"
#include "ipc/events.h"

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

void close_main_window(App& app) {
  hide_main_window(app);
  // Asked only after hiding, so the window is already gone if the program quits.
  if (!app.shell().tray_host_present()) request_quit(app);
}

void on_tray_host_changed(App& app, bool present) {
  // Stored before the page hears of it.
  if (auto state = app.state()) state->tray_host.store(present);
  ipc::emit_tray_host_changed(app.shell(), present);
}

bool on_close_requested(App& app, std::string_view label) {
  if (label != "main") return false;
  close_main_window(app);
  return true;
}

}  // namespace quillora::app
