/*
 * Passes saved settings on to the engine's command channel and to the desktop's autostart entry,
 * and reports success as a bool.
 */
#include "settings/settings_pushes.h"

#include "autostart/autostart.h"

namespace quillora::settings {

bool send_apply_settings(const ql::rt::Sender<ql::engine::EngineCommand>& commands,
                         const ql::engine::RecorderSettings& settings) {
  return commands.try_send(ql::engine::EngineCommand{ql::engine::command::ApplySettings{settings}}) ==
         ql::rt::SendStatus::Ok;
}

bool apply_xdg_autostart(std::string_view identifier, bool enabled, bool hidden) {
  const auto file = autostart::autostart_entry_path(identifier);
  if (!file) return false;
  autostart::XdgAutostartStore store(*file);
  // The inner call yields an error when it fails, so the negation turns "no error" into true.
  return !autostart::apply_autostart(store, autostart::current_executable(), enabled, hidden);
}

}  // namespace quillora::settings
