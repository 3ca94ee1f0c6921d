#pragma once
// The settings page's commands: settings_get, settings_update,
// audio_devices_list and widget_reset_position.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "capture/audio_source.h"
#include "ipc/command_dispatch.h"
#include "settings/settings_pushes.h"

namespace quillora::commands {

using DeviceRows = std::vector<ql::engine::capture::InputDeviceRow>;

// The last device listing, behind its own lock (held only to copy or replace).
class DeviceCache {
 public:
  DeviceRows copy() const {
    std::lock_guard lock(mutex_);
    return rows_;
  }
  void replace(DeviceRows rows) {
    std::lock_guard lock(mutex_);
    rows_ = std::move(rows);
  }

 private:
  mutable std::mutex mutex_;
  DeviceRows rows_;
};

struct SettingsCommandPorts {
  std::shared_ptr<settings::SettingsPushTargets> pushes;
  // Lists the input devices on the thread "ql-devices" and joins it; empty on failure.
  std::function<DeviceRows()> list_devices;
  // Posts the widget's move back to its default place; a failed post is ignored.
  std::function<void()> reset_widget_position;
  std::shared_ptr<DeviceCache> devices = std::make_shared<DeviceCache>();
};

// {"revision", "settings"} from one copy under the settings lock.
ipc::Answer settings_get(app::AppState& state);

// The view update_settings returns, or its error unchanged.
ipc::Answer settings_update(app::App& app, settings::SettingsPushTargets& pushes, const nlohmann::json& patch,
                            uint32_t expected_revision);

// {"devices": [{"id", "name", "isDefault", "kind"}], "defaultId", "activeId"}.
// A device's id is the system's device id and its name the friendly name, so
// two devices with one name stay apart. activeId: the chosen device found by
// id, else by name; otherwise the default.
std::string devices_answer(const DeviceRows& rows, const std::optional<std::string>& chosen);

// The cached listing unless refresh is asked or the cache is empty; a fresh
// listing replaces the cache (also with an empty list).
ipc::Answer audio_devices_list(app::AppState& state, SettingsCommandPorts& ports, bool refresh);

// The real listing over a capture facility, on "ql-devices".
std::function<DeviceRows()> facility_device_lister(std::shared_ptr<ql::engine::capture::CaptureFacility> facility);

void register_settings_commands(ipc::CommandDispatch& dispatch, app::App& app, SettingsCommandPorts ports);

}  // namespace quillora::commands
