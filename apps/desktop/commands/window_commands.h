#pragma once
// The main window's own title bar, its links out of the program, and quit.

#include <functional>
#include <optional>
#include <string>

#include "account/api.h"
#include "app/app_state.h"
#include "ipc/argument_values.h"
#include "ipc/command_dispatch.h"

namespace quillora::commands {

// Opens an address or a folder path; true when the opener reported success.
using ExternalOpener = std::function<bool(const std::string& target)>;

// What app_open_external opens: the site base (absent when none is usable),
// the data folder and the opener.
struct ExternalPorts {
  std::function<std::optional<account::api::SiteUrl>()> site;
  ExternalOpener open;
};

// The fixed address or path of target, or the refusal.
store::IpcResult<std::string> external_target_text(ipc::ExternalTarget target,
                                                   const std::optional<account::api::SiteUrl>& site,
                                                   const std::filesystem::path& data_folder);
// minimize, toggleMaximize or close on the calling window; the window
// operations run on the event-loop thread, waited for at most wait.
ipc::Answer app_window_control(app::App& app, std::string_view window, ipc::WindowAction action,
                               ql::rt::Duration wait = std::chrono::seconds(5));
ipc::Answer app_open_external(app::App& app, const ExternalPorts& ports, ipc::ExternalTarget target);
// {"state": "blocked", "reason"} while a take holds quitting; else starts
// "ql-quit" and answers {"state": "quitting", "reason": null}.
ipc::Answer app_quit(app::App& app);

// The opener of the system: xdg-open with the target as its one argument.
ExternalOpener system_external_opener();

void register_window_commands(ipc::CommandDispatch& dispatch, app::App& app, ExternalPorts ports);

}  // namespace quillora::commands
