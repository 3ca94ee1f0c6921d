/*
 * Runs the update flow for the program: a check on request, an install on request, and a
 * background task that checks in cycles and installs once the program has been idle long enough.
 * Both install paths go through download_install and then install, and the shared install flag
 * keeps them from running at the same time. Whoever sets the flag clears it; whoever finds it set
 * leaves it alone. A marker file in the data folder tells the next start that the window was
 * hidden when the update was installed.
 */
#include "updates/updates.h"

#include <sys/stat.h>

#include <fstream>
#include <system_error>

namespace quillora::updates {
namespace {

constexpr std::string_view kBusyMessage =
    "an update cannot be installed while a recording or transcription is in progress";

// The ordered JSON type keeps keys in the order they are added, so "version" always comes before
// "notes" in the text.
nlohmann::ordered_json available_json(const AvailableUpdate& a) {
  nlohmann::ordered_json j;
  j["version"] = a.version;
  j["notes"] = a.notes ? nlohmann::ordered_json(*a.notes) : nlohmann::ordered_json(nullptr);
  return j;
}

// A take in progress settles the answer at once; only without one is the host asked whether it is
// idle.
bool busy(const UpdateContext& ctx) { return ctx.host->take_in_progress() || !ctx.host->app_idle(); }

}  // namespace

std::string write_available(const AvailableUpdate& available) { return available_json(available).dump(); }

std::string write_status(const UpdateStatus& status) {
  nlohmann::ordered_json j;
  j["current"] = status.current;
  j["available"] = status.available ? available_json(*status.available) : nlohmann::ordered_json(nullptr);
  return j.dump();
}

// Joins the two with a colon: "update check" and "boom" give "update check: boom", under the
// Internal code.
store::IpcError context_error(std::string_view context, std::string_view text) {
  std::string message(context);
  message += ": ";
  message += text;
  return store::ipc_error(store::IpcErrorCode::Internal, message);
}

// In both variants index 1 is the error. The result holds an empty optional when the manifest was
// read but offers nothing newer, which is not a failure.
store::IpcResult<std::optional<Release>> check(const UpdateContext& ctx) {
  auto updater = ctx.make_updater();
  if (updater.index() == 1) return context_error("updater", std::get<UpdaterError>(updater).message);
  auto found = std::get<Updater>(updater).check();
  if (found.index() == 1) return context_error("update check", std::get<UpdaterError>(found).message);
  return std::get<0>(std::move(found));
}

store::IpcResult<UpdateStatus> check_command(const UpdateContext& ctx) {
  auto found = check(ctx);
  if (!found.ok()) return found.error();
  const auto& release = found.value();
  // The record is written here and not in check, so the second check made by an install leaves no
  // "checked" entry.
  ctx.host->log("checked", {{"available", release ? nlohmann::json(release->version) : nlohmann::json(nullptr)}});
  UpdateStatus status{ctx.current_version, std::nullopt};
  if (release) status.available = AvailableUpdate{release->version, release->notes};
  return status;
}

store::IpcResult<DownloadedUpdate> download_install(const UpdateContext& ctx) {
  // Reads the manifest again and does not take a release from the caller, since the idle wait may
  // have passed in between and another release may be published by now.
  auto found = check(ctx);
  if (!found.ok()) return found.error();
  if (!found.value()) return store::ipc_error(store::IpcErrorCode::NotFound, "no newer version");
  Release release = *found.value();
  // Announced before the transfer starts, so a failure after this point follows an
  // "update-installing" event.
  ctx.host->emit("update-installing", write_available({release.version, release.notes}));
  ctx.host->log("downloading", {{"version", release.version}});
  auto updater = ctx.make_updater();
  if (updater.index() == 1) return context_error("updater", std::get<UpdaterError>(updater).message);
  auto bytes = std::get<Updater>(updater).download(release, [&](const DownloadProgress& p) {
    nlohmann::ordered_json j;
    j["downloaded"] = p.downloaded;
    j["total"] = p.total ? nlohmann::ordered_json(*p.total) : nlohmann::ordered_json(nullptr);
    ctx.host->emit("update-progress", j.dump());
  });
  if (bytes.index() == 1) return context_error("update download", std::get<UpdaterError>(bytes).message);
  return DownloadedUpdate{std::move(release), std::get<std::string>(std::move(bytes))};
}

// Returns nothing on success and an error otherwise. The busy check comes before any side effect,
// so a refusal leaves recognition running and writes no marker.
std::optional<store::IpcError> install(const UpdateContext& ctx, const DownloadedUpdate& update) {
  if (busy(ctx)) return store::ipc_error(store::IpcErrorCode::Busy, kBusyMessage);
  ctx.host->log("installing", {{"version", update.release.version}});
  const std::filesystem::path marker = ctx.host->data_folder() / kRestartMarker;
  // Read once and kept, so the cleanup below removes the marker exactly when this call set out to
  // write it, even if the window is shown meanwhile.
  const bool hidden = !ctx.host->main_window_shown();
  if (hidden) {
    std::ofstream out(marker, std::ios::binary | std::ios::trunc);  // a failure is ignored
  }
  ctx.host->shutdown_recognition();
  std::string why;
  auto updater = ctx.make_updater();
  if (updater.index() == 1) {
    // The updater is built and the signature checked a second time here, because the package has
    // been sitting in memory since its download and may have waited for idleness.
    why = std::get<UpdaterError>(updater).message;
  } else if (auto bad = std::get<Updater>(updater).verify(update.release, update.package)) {
    why = bad->message;
  } else {
    why = ctx.run_installer(update.release, update.package);
    // An empty answer means the installer succeeded. Recognition stays shut down and the marker
    // stays in place for the next start.
    if (why.empty()) return std::nullopt;
  }
  // The program goes on: it needs its recognition service, and no stale marker.
  if (hidden) {
    std::error_code ignored;
    std::filesystem::remove(marker, ignored);
  }
  ctx.host->restart_recognition();
  return context_error("update install", why);
}

std::optional<store::IpcError> install_command(const UpdateContext& ctx) {
  // exchange sets the flag and tells its old value in one step, so of two callers at once only one
  // goes on. The early return must not clear a flag that belongs to the other.
  if (ctx.install_flag->exchange(true)) {
    return store::ipc_error(store::IpcErrorCode::Busy, "an update is already being installed");
  }
  std::optional<store::IpcError> error;
  // Asked before the download to spare a pointless transfer; install asks again, since work may
  // begin while the package is arriving.
  if (busy(ctx)) {
    error = store::ipc_error(store::IpcErrorCode::Busy, kBusyMessage);
  } else {
    auto downloaded = download_install(ctx);
    if (!downloaded.ok()) {
      error = downloaded.error();
    } else {
      error = install(ctx, downloaded.value());
    }
  }
  ctx.install_flag->store(false);
  return error;
}

// Counts idle polls in one unbroken stretch: a single busy answer sets the sum back to 0. It
// sleeps before it asks, so even an idle program waits the full time.
void wait_until_idle(const UpdateContext& ctx) {
  std::chrono::seconds idle{0};
  while (idle < kIdleNeeded) {
    ctx.clock->sleep_for(kIdlePoll);
    idle = ctx.host->app_idle() ? idle + kIdlePoll : std::chrono::seconds{0};
  }
}

void task_body(const UpdateContext& ctx) {
  auto status = check_command(ctx);
  if (!status.ok()) {
    ctx.host->log("checkFailed", {{"message", status.error().message}});
    return;
  }
  ctx.host->emit("update-checked", write_status(status.value()));
  if (!status.value().available) return;
  wait_until_idle(ctx);
  // The wait can be long, so the setting is read again after it and the user may still stop the
  // install by turning it off.
  if (!ctx.host->auto_check_enabled()) return;
  // The flag is taken only after the wait, which leaves a requested install free to run in the
  // meantime.
  if (ctx.install_flag->exchange(true)) return;
  std::optional<store::IpcError> error;
  auto downloaded = download_install(ctx);
  if (!downloaded.ok()) {
    error = downloaded.error();
  } else {
    // The download may have outlasted the idle stretch. The flag stays set during this second
    // wait, so a requested install is refused as already running.
    if (!ctx.host->app_idle()) wait_until_idle(ctx);
    error = install(ctx, downloaded.value());
  }
  ctx.install_flag->store(false);
  if (error) {
    ctx.host->log("autoInstallFailed", {{"message", error->message}});
    nlohmann::ordered_json payload;
    payload["message"] = error->message;
    ctx.host->emit("update-failed", payload.dump());
  }
}

// The first check is delayed, and keep_running is asked only after that delay and after each
// interval, so a stop takes effect at the next wake-up. The setting is read anew in each round.
void task_entry(const UpdateContext& ctx, const std::function<bool()>& keep_running) {
  ctx.clock->sleep_for(kFirstCheckDelay);
  while (keep_running()) {
    if (ctx.host->auto_check_enabled()) task_body(ctx);
    ctx.clock->sleep_for(kCycleInterval);
  }
}

bool take_restart_marker(const std::filesystem::path& data_folder, int64_t now_unix_ms) {
  const std::filesystem::path marker = data_folder / kRestartMarker;
  struct stat st {};
  bool hidden = false;
  // lstat looks at the marker itself and does not follow a symbolic link. When there is no marker,
  // the answer stays false.
  if (lstat(marker.c_str(), &st) == 0) {
    const int64_t written_ms = int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1000000;
    const int64_t age_ms = now_unix_ms - written_ms;
    // A negative age means the marker is dated after the given time, for example because the clock
    // was set back, and does not count.
    hidden = age_ms >= 0 && age_ms <= 600'000;
  }
  std::error_code ignored;
  // Removed whether or not it counted, so one marker can affect one start at most.
  std::filesystem::remove(marker, ignored);
  return hidden;
}

}  // namespace quillora::updates
