#pragma once
// The key bindings, the binding capture, the dictation status, the usage
// statistics and the microphone listing over the shared state and the
// engine: the sources the events and app_bootstrap read, the steps the tray
// and the pump call, and the commands of the Shortcuts, Home and Settings
// pages that need them.

#include <functional>
#include <memory>

#include "app/app_state.h"
#include "commands/settings_commands.h"
#include "ipc/app_ports.h"
#include "ipc/command_dispatch.h"
#include "local/local_engines.h"

namespace quillora::program {

class BindingParts {
 public:
  virtual ~BindingParts() = default;
  virtual ipc::StatusSource& status() = 0;
  virtual ipc::StatsSource& stats() = 0;
  virtual ipc::BindingsSource& bindings() = 0;
  virtual ipc::CaptureSource& capture() = 0;
  // bindings_get, bindings_presets, bindings_check, bindings_set,
  // bindings_set_paused, bindings_capture_begin, bindings_capture_cancel and
  // diag_hook_reinstall. The parts must outlive the dispatch.
  virtual void register_commands(ipc::CommandDispatch& dispatch) = 0;
};

// Once the state is registered: the parts over its bindings store, runtime
// record and engine, with engines (may be null) for the status's usable
// tier. Fills the state's command hooks (the tray's pause entry, the pump's
// end of an expired capture). None before registration or without a
// bindings store.
std::shared_ptr<BindingParts> make_binding_parts(app::App& app, std::shared_ptr<local::LocalEngines> engines);

// The microphones of the PulseAudio server, listed on "ql-devices".
std::function<commands::DeviceRows()> pulse_device_lister();

// The account status for app_bootstrap: the account view of the state.
ipc::AccountStatus state_account_status(app::App& app);

}  // namespace quillora::program
