#pragma once
// app_bootstrap: the main window's first call. One answer carries what the
// page needs to draw itself, and the call marks the user interface as up.

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "ipc/app_ports.h"
#include "ipc/command_dispatch.h"
#include "ipc/event_records.h"

namespace quillora::commands {

// What the program was built as and where its data lives.
struct BuildInfo {
  std::string version;
  std::string channel;  // "stable" in release builds, "dev" otherwise
  bool updates_available = false;  // the build has an update configuration
};

// The sources of the answer's parts; each must outlive the registration.
struct BootstrapSources {
  ipc::StatusSource* status = nullptr;
  ipc::StatsSource* stats = nullptr;
  ipc::BindingsSource* bindings = nullptr;
  ipc::EnginesSource* engines = nullptr;
  std::function<ipc::AccountStatus()> account;
};

// The kernel release ("6.8.0-45-generic"), or "unknown".
std::string os_build();
// The user's locale in the "hu-HU" form from LC_ALL, LC_MESSAGES or LANG
// (the first one set and not empty); "en-US" for C, POSIX or none.
std::string user_locale(const std::function<const char*(const char*)>& getenv = std::getenv);

// {info, status, stats, settings, bindings, account, engines}; info also
// says whether this build can update itself and whether a notification-area
// host shows the tray icon ("tray-host-changed" follows it). The first
// bootstrap of a run not started hidden shows the main window.
ipc::Answer app_bootstrap(app::App& app, const BuildInfo& build, BootstrapSources& sources);

void register_app_commands(ipc::CommandDispatch& dispatch, app::App& app, BuildInfo build, BootstrapSources sources);

}  // namespace quillora::commands
