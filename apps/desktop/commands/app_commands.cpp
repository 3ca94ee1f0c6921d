/*
 * Builds the single JSON object the UI starts from, combining build and host details with the
 * settings and the snapshots of the optional sources. A section whose source is absent is written
 * as null instead of failing the whole answer. Once the object is complete, the first such call
 * also posts the showing of the main window, unless the app was started hidden.
 */
#include "commands/app_commands.h"

#include <sys/utsname.h>

#include <cctype>
#include <memory>

#include "app/main_window.h"
#include "commands/member_writers.h"
#include "ipc/event_writers.h"
#include "ipc/events.h"
#include "ipc/json_writer.h"
#include "store/settings_json.h"

namespace quillora::commands {

std::string os_build() {
  struct utsname name {};
  if (::uname(&name) != 0 || name.release[0] == '\0') return "unknown";
  return std::string(name.release);
}

// The first variable that is set and not empty decides, even if its value is unusable: LC_ALL=C
// with LANG=hu_HU.UTF-8 gives en-US.
std::string user_locale(const std::function<const char*(const char*)>& getenv) {
  std::string_view value;
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = getenv(var);
    if (v && *v) {
      value = v;
      break;
    }
  }
  // "hu_HU.UTF-8@euro" -> "hu-HU"
  value = value.substr(0, value.find_first_of(".@"));
  // Tested after the suffix is cut, so C.UTF-8 also ends up here as C.
  if (value.empty() || value == "C" || value == "POSIX") return "en-US";
  std::string out;
  for (char c : value) {
    if (c == '_') {
      out.push_back('-');
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') {
      // The cast matters because isalnum is undefined for negative char values.
      out.push_back(c);
    } else {
      return "en-US";  // not a locale name
    }
  }
  return out;
}

// A call without state returns before the bootstrapped flag is touched, so it does not use up the
// first showing of the window.
ipc::Answer app_bootstrap(app::App& app, const BuildInfo& build, BootstrapSources& sources) {
  auto state = app.state();
  if (!state) return store::ipc_error_not_ready();
  // Default settings stand in when no store exists, so the settings section and the local tier
  // passed to the engines snapshot still have values.
  const store::SettingsView settings =
      state->settings ? state->settings->view() : store::SettingsView{};

  ipc::JsonWriter out;
  out.begin_object();
  out.key("info").begin_object();
  out.key("version").string(build.version);
  out.key("channel").string(build.channel);
  out.key("osBuild").string(os_build());
  out.key("locale").string(user_locale());
  out.key("dataDir").string(state->data_folder.string());
  out.key("updatesAvailable").boolean(build.updates_available);
  out.key("trayHost").boolean(state->tray_host.load());
  out.end_object();
  out.key("status");
  if (sources.status)
    ipc::write_status(ipc::build_status(*sources.status, app.clock()), out);
  else
    out.null();
  out.key("stats");
  if (sources.stats)
    ipc::write_stats(sources.stats->stats_all(), out);
  else
    out.null();
  out.key("settings");
  std::string settings_json;
  store::write_settings_view(settings, settings_json);
  out.raw(settings_json);
  if (sources.bindings)
    write_bootstrap_bindings(out, sources.bindings->bindings_snapshot());
  else
    out.key("bindings").null();
  if (sources.account)
    write_bootstrap_account(out, sources.account());
  else
    out.key("account").null();
  if (sources.engines)
    write_bootstrap_engines(out, sources.engines->engines_snapshot(settings.settings.voice.local_tier, false));
  else
    out.key("engines").null();
  out.end_object();

  // Also ends the start-up fallback that would show the window after 4 s.
  const bool first = !state->ui_bootstrapped.exchange(true);
  // exchange returns the old flag, so of several calls just one sees first as true. The task holds
  // app by reference, so app must still exist when the shell runs it.
  if (first && !state->start_hidden) app.shell().post([&app] { app::show_main_window(app); });
  return out.take();
}

void register_app_commands(ipc::CommandDispatch& dispatch, app::App& app, BuildInfo build, BootstrapSources sources) {
  // Shared ownership keeps both values alive with the body and lets its const lambda pass sources
  // on as a non-const reference.
  auto shared = std::make_shared<std::pair<BuildInfo, BootstrapSources>>(std::move(build), std::move(sources));
  dispatch.set_body("app_bootstrap", [&app, shared](const ipc::CommandContext&) -> ipc::BodyStep {
    return app_bootstrap(app, shared->first, shared->second);
  });
}

}  // namespace quillora::commands
