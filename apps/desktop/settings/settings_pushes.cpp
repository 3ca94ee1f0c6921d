#include "settings/settings_pushes.h"

#include <system_error>

#include "autostart/autostart.h"
#include "runtime/thread_name.h"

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
  return !autostart::apply_autostart(store, autostart::current_executable(), enabled, hidden);
}

bool start_local_release_thread(std::function<void()> body) {
  try {
    ql::rt::spawn_named("ql-local-release", std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace quillora::settings
