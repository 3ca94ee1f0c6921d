/*
 * Connects the update task to the running program. AppUpdateHost answers the task's questions from
 * the shared app state and passes events, log entries and recognition control on to the shell and
 * the neighbours. make_context bundles that host with the clock, the updater factory and the
 * installer, and spawn_task runs the task on its own detached thread. The shared state can be
 * absent, so each query fetches it anew and has an answer for null.
 */
#include "updates/app_host.h"

#include <thread>

#include "app/tray.h"
#include "platform/linux/release_install.h"
#include "runtime/thread_name.h"

namespace quillora::updates {

AppUpdateHost::AppUpdateHost(app::App& app, std::shared_ptr<UpdateNeighbours> neighbours)
    : app_(app), neighbours_(std::move(neighbours)) {}

bool AppUpdateHost::auto_check_enabled() {
  auto state = app_.state();
  return state && state->settings && state->settings->settings().updates.auto_check;
}

bool AppUpdateHost::take_in_progress() {
  auto state = app_.state();
  return state && app::take_in_progress(*state);
}

// True only when no take is in progress, the runtime counters are at zero, no capture deadline is
// set, no job is active and the neighbours have neither queued jobs nor downloads. Missing state
// counts as busy; missing neighbours do not block.
bool AppUpdateHost::app_idle() {
  auto state = app_.state();
  if (!state || app::take_in_progress(*state)) return false;
  const bool runtime_idle = state->runtime.with([](const app::RuntimeState& r) {
    return !r.capture_deadline && r.pending_jobs == 0 && r.unstored_takes == 0;
  });
  if (!runtime_idle || state->active_jobs->load() != 0) return false;
  return !neighbours_ || (neighbours_->job_queues_empty() && !neighbours_->downloads_active());
}

bool AppUpdateHost::main_window_shown() {
  auto state = app_.state();
  return state && state->main_window_shown.load();
}

std::filesystem::path AppUpdateHost::data_folder() {
  auto state = app_.state();
  return state ? state->data_folder : std::filesystem::path();
}

void AppUpdateHost::emit(std::string_view event, std::string payload_json) {
  app_.shell().emit_json("main", event, std::move(payload_json));
}

void AppUpdateHost::log(std::string_view event, nlohmann::json data) { app_.log("updates", event, std::move(data)); }

void AppUpdateHost::shutdown_recognition() {
  if (neighbours_) neighbours_->shutdown_recognition();
}

void AppUpdateHost::restart_recognition() {
  if (neighbours_) neighbours_->restart_recognition();
}

// The function-local static is created on first use, thread-safely, and is the same object for
// each caller.
std::atomic<bool>& install_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

UpdateContext make_context(UpdateHost& host, const ql::rt::Clock& clock, const config::AppConfig& config,
                           std::shared_ptr<platform::HttpsTransport> transport,
                           std::vector<std::string> restart_arguments) {
  UpdateContext ctx;
  // The context keeps plain pointers to host and clock, so both must outlive it and its copies.
  ctx.host = &host;
  ctx.clock = &clock;
  ctx.current_version = std::string(config.identity.version);
  ctx.install_flag = &install_flag();
  UpdaterConfig updater{config.updater.endpoint, std::string(config.updater.pubkey), ctx.current_version};
  ctx.configured = !updater.pubkey_base64.empty();
  // The updater settings and the transport are captured by value, so this can be called long after
  // config is gone. An empty key gives an error instead of an updater.
  ctx.make_updater = [updater, transport]() -> std::variant<Updater, UpdaterError> {
    if (updater.pubkey_base64.empty()) return UpdaterError{"updates are not configured in this build"};
    return Updater::build(updater, transport);
  };
  ctx.run_installer = [arguments = std::move(restart_arguments)](const Release& release, std::string_view package) {
    // /proc/self/exe leads to the running executable, from which the install root is found. If
    // that fails, the text of the reason is returned and nothing is installed.
    auto root = platform::find_install_root("/proc/self/exe");
    if (auto* why = std::get_if<std::string>(&root)) return *why;
    return platform::install_release(package, {std::get<std::filesystem::path>(root), release.version, arguments});
  };
  return ctx;
}

bool spawn_task(std::shared_ptr<UpdateHost> host, UpdateContext ctx) {
  try {
    // The thread holds host only to keep it alive, since ctx.host is a plain pointer to it.
    std::thread([host = std::move(host), ctx = std::move(ctx)] {
      ql::rt::set_current_thread_name("ql-updates");
      task_entry(ctx, [] { return true; });
    }).detach();
  } catch (const std::system_error&) {
    // The std::thread constructor throws system_error when the system cannot start a thread.
    return false;
  }
  return true;
}

}  // namespace quillora::updates
