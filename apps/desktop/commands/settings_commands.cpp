/*
 * Answers the settings page: reads and patches the settings, lists the microphones and sends the
 * widget back to its place. The commands that need the app state look it up on each call and
 * answer not-ready while there is none. The device list is handed back as a blocking part, because
 * a fresh listing waits for another thread, and its result is kept in the shared cache for later
 * calls.
 */
#include "commands/settings_commands.h"

#include "ipc/json_writer.h"
#include "pipeline/take_status.h"
#include "store/settings_json.h"

namespace quillora::commands {

namespace {

ipc::Answer not_ready() {
  return ipc::Answer(store::ipc_error_not_ready());
}

std::string view_text(const store::SettingsView& view) {
  std::string out;
  store::write_settings_view(view, out);
  return out;
}

}  // namespace

ipc::Answer settings_get(app::AppState& state) {
  if (!state.settings) return not_ready();
  return view_text(state.settings->view());
}

ipc::Answer settings_update(app::App& app, settings::SettingsPushTargets& pushes, const nlohmann::json& patch,
                            uint32_t expected_revision) {
  auto state = app.state();
  if (!state || !state->settings) return not_ready();
  store::IpcResult<store::SettingsView> result =
      settings::update_settings(*state->settings, pushes, patch, expected_revision, pipeline::store_context(app));
  if (!result.ok()) {
    store::IpcError error = result.error();
    // The store names a setting by its dotted path; the page's field is the argument's.
    if (error.code == store::IpcErrorCode::InvalidArgument && error.details.is_object()) {
      // Changes the local copy of the error: "polish.mode" becomes "patch.polish.mode", while
      // "patch", which already names the argument, stays. A missing or non-text field leaves the
      // error as it was.
      auto field = error.details.find("field");
      if (field != error.details.end() && field->is_string() && field->get<std::string>() != "patch")
        *field = "patch." + field->get<std::string>();
    }
    return ipc::Answer(std::move(error));
  }
  return view_text(result.value());
}

std::string devices_answer(const DeviceRows& rows, const std::optional<std::string>& chosen) {
  // Points into rows, which stay unchanged for the whole call. The first row marked default wins.
  const ql::engine::capture::InputDeviceRow* default_row = nullptr;
  for (const auto& row : rows) {
    if (row.is_default) {
      default_row = &row;
      break;
    }
  }
  std::optional<std::string> active;
  // The id pass covers all rows before names are tried, so an id match beats a name match in an
  // earlier row. If chosen is "Mic" and the rows are a/"Mic" and b/"Mic", no id fits and the first
  // name match makes a active.
  if (chosen) {
    for (const auto& row : rows)
      if (row.id == *chosen) active = row.id;
    if (!active) {
      for (const auto& row : rows) {
        if (row.name == *chosen) {
          active = row.id;
          break;
        }
      }
    }
  }
  // Reached with no choice made, or with a chosen device that is not in the list. Without a
  // default row too, activeId is written as null.
  if (!active && default_row) active = default_row->id;

  ipc::JsonWriter out;
  out.begin_object();
  out.key("devices").begin_array();
  for (const auto& row : rows) {
    out.begin_object();
    out.key("id").string(row.id);
    out.key("name").string(row.name);
    out.key("isDefault").boolean(row.is_default);
    out.key("kind").string("unknown");
    out.end_object();
  }
  out.end_array();
  out.key("defaultId");
  if (default_row)
    out.string(default_row->id);
  else
    out.null();
  out.key("activeId").optional_string(active);
  out.end_object();
  return out.take();
}

ipc::Answer audio_devices_list(app::AppState& state, SettingsCommandPorts& ports, bool refresh) {
  DeviceRows rows = ports.devices->copy();
  // An empty cache looks the same as one never filled, so as long as listings find nothing, each
  // call lists again. The cache lock is not held during the listing; when two calls overlap, the
  // later replace stands.
  if (refresh || rows.empty()) {
    rows = ports.list_devices ? ports.list_devices() : DeviceRows{};
    ports.devices->replace(rows);
  }
  std::optional<std::string> chosen;
  // Without settings nothing is chosen, and devices_answer falls back to the default device.
  if (state.settings) chosen = state.settings->settings().microphone.device_id;
  return devices_answer(rows, chosen);
}

std::function<DeviceRows()> facility_device_lister(std::shared_ptr<ql::engine::capture::CaptureFacility> facility) {
  return [facility = std::move(facility)]() -> DeviceRows {
    // A null facility gives an empty list, which audio_devices_list treats like a failed listing.
    if (!facility) return {};
    return ql::engine::capture::list_input_devices_on_thread(*facility);
  };
}

void register_settings_commands(ipc::CommandDispatch& dispatch, app::App& app, SettingsCommandPorts ports) {
  auto shared = std::make_shared<SettingsCommandPorts>(std::move(ports));
  // The command bodies dereference pushes and devices without a check, so both are filled in here.
  // The two function ports may stay empty; they are tested where they are called.
  if (!shared->pushes) shared->pushes = std::make_shared<settings::IgnoredPushTargets>();
  if (!shared->devices) shared->devices = std::make_shared<DeviceCache>();

  dispatch.set_body("settings_get", [&app](const ipc::CommandContext&) -> ipc::BodyStep {
    auto state = app.state();
    if (!state) return not_ready();
    return settings_get(*state);
  });
  dispatch.set_body("settings_update", [&app, shared](const ipc::CommandContext& ctx) -> ipc::BodyStep {
    return settings_update(app, *shared->pushes, ctx.args.value("patch"), ctx.args.u32("expectedRevision"));
  });
  dispatch.set_body("audio_devices_list", [&app, shared](const ipc::CommandContext& ctx) -> ipc::BodyStep {
    auto state = app.state();
    if (!state) return not_ready();
    const bool refresh = ctx.args.flag("refresh");
    // The part captures state and shared by copy, since it runs after this body has returned.
    return ipc::BlockingPart{[state, shared, refresh] { return audio_devices_list(*state, *shared, refresh); },
                             nullptr};
  });
  dispatch.set_body("widget_reset_position", [shared](const ipc::CommandContext&) -> ipc::BodyStep {
    if (shared->reset_widget_position) shared->reset_widget_position();
    return ipc::Answer(std::string("null"));
  });
}

}  // namespace quillora::commands
