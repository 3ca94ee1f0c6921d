#pragma once
// Showing and hiding the main window, with the shown flag that the pump and
// the updater read. A missing window changes nothing.

#include "app/app_state.h"

namespace quillora::app {

// Event-loop thread: show, un-minimise and focus (each tried), then the flag.
void show_main_window(App& app);
// Event-loop thread: hide (a failure is ignored), then clear the flag.
void hide_main_window(App& app);

// Event-loop thread: the main window's close, from the window manager or the
// page's own close button. The window is hidden; with no notification-area
// host to show the tray's "Quit", the close also quits as "Quit" does
// (request_quit), since nothing else could end the program.
void close_main_window(App& app);

// The shell's tray-host handler: kept in the state and told to the main page.
void on_tray_host_changed(App& app, bool present);

// The close handler for the shell: "main" is closed by close_main_window
// (true: the window itself stays); any other window is left to the shell.
bool on_close_requested(App& app, std::string_view label);

}  // namespace quillora::app
