#pragma once
// Showing and hiding the main window, with the shown flag that the pump and
// the updater read. A missing window changes nothing.

#include "app/app_state.h"

namespace quillora::app {

// Event-loop thread: show, un-minimise and focus (each tried), then the flag.
void show_main_window(App& app);
// Event-loop thread: hide (a failure is ignored), then clear the flag.
void hide_main_window(App& app);

// The close handler for the shell: "main" is hidden instead of closed; with
// no notification-area host to show the tray's "Quit", the close also quits
// as "Quit" does (request_quit).
bool on_close_requested(App& app, std::string_view label);

}  // namespace quillora::app
