#pragma once
// The Shortcuts page's binding commands: bindings_get, bindings_presets,
// bindings_check, bindings_set and bindings_set_paused. The rules live in the
// bindings module; these bodies read the arguments and write the answers.

#include <optional>
#include <string>

#include "bindings/shortcuts.h"
#include "ipc/app_ports.h"
#include "ipc/command_dispatch.h"
#include "ipc/event_records.h"

namespace quillora::commands {

// The snapshot of the bindings context ("bindings-changed", app_bootstrap).
class ContextBindingsSource final : public ipc::BindingsSource {
 public:
  explicit ContextBindingsSource(const bindings::BindingsContext& context) : context_(context) {}
  ipc::BindingsSnapshot bindings_snapshot() override;

 private:
  const bindings::BindingsContext& context_;
};

ipc::Answer bindings_get(const bindings::BindingsContext& c);
ipc::Answer bindings_presets();
ipc::Answer bindings_check(const bindings::BindingsContext& c, bindings::BindingAction action, std::string_view input);
ipc::Answer bindings_set(bindings::BindingsContext& c, bindings::BindingAction action,
                         const std::optional<std::string>& input, bool accept_warnings);
// Sets the flag and everything that follows it; answers the snapshot after it.
ipc::Answer bindings_set_paused(bindings::BindingsContext& c, bool paused);

// context must outlive the registration.
void register_bindings_commands(ipc::CommandDispatch& dispatch, bindings::BindingsContext& context);

}  // namespace quillora::commands
