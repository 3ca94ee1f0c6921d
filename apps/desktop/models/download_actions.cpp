/*
 * Carries the user's wishes to the download manager and the manager's news back to the program.
 * handle_action changes the shared DownloadState through with_state, or queues a tier with
 * start_download; a running job is not interrupted directly but given a flag that it polls.
 * on_download_event receives what the manager sends and turns it into log records and window
 * events. For a finished tier it may also change the default setting, guarded by the settings
 * revision.
 */
#include "models/download_actions.h"

#include <algorithm>

namespace quillora::local::downloads {
namespace {

using models::fetch::DownloadEvent;
using models::fetch::DownloadState;

std::string tier_id(LocalTier tier) { return std::string(ql::local::tier_text(tier)); }

// Delete leaves the switch by break, so the function has a return value on the path after it as
// well.
std::string_view action_name(TierAction action) {
  switch (action) {
    case TierAction::SetDefault:
      return "setDefault";
    case TierAction::Pause:
      return "pause";
    case TierAction::Resume:
      return "resume";
    case TierAction::Cancel:
      return "cancel";
    case TierAction::Verify:
      return "verify";
    case TierAction::Delete:
      break;
  }
  return "delete";
}

// Takes the tier out of the queue and the failure list; flags its running job.
// True when the tier is the active job's.
bool stop_tier(models::fetch::DownloadManager& manager, LocalTier tier, bool cancel) {
  return manager.with_state([&](DownloadState& s) {
    std::erase(s.queue, tier);
    std::erase_if(s.failures, [&](const auto& f) { return f.first == tier; });
    // False tells the caller that no job is working on this tier, so nobody else will clear its
    // partial files.
    if (!s.active || s.active->tier != tier) return false;
    (cancel ? s.active->control->cancel : s.active->control->pause).store(1);
    return true;
  });
}

}  // namespace

void handle_action(models::fetch::DownloadManager& manager, DownloadHost& host, LocalTier tier,
                   std::optional<TierAction> action) {
  // These two change nothing here and leave no log record.
  if (action == TierAction::Verify || action == TierAction::Delete) return;
  // An absent action works like Resume. Passing false does not clear an earlier wish: SetDefault,
  // Pause, Resume still makes the tier the default when it finishes.
  if (!action || action == TierAction::Resume) {
    manager.start_download(tier, false);
  } else if (action == TierAction::SetDefault) {
    manager.start_download(tier, true);
  } else if (action == TierAction::Pause) {
    stop_tier(manager, tier, false);
    manager.send(DownloadEvent{});
  } else {
    // A running job removes the partial of its current file itself when it sees the flag, because
    // it has that file open. Removal here is for a tier that is not running.
    const bool active = stop_tier(manager, tier, true);
    manager.send(DownloadEvent{});
    if (!active) {
      // lid-v1 is shared by local-standard and local-pro: while the other of the
      // two is running, its job is writing those partial files, so they stay.
      const bool other_writes_lid = manager.with_state([&](DownloadState& s) {
        return s.active && s.active->tier != tier &&
               (s.active->tier == LocalTier::Standard || s.active->tier == LocalTier::Pro);
      });
      (void)models::fetch::remove_partial(manager.models_folder(), tier_model_file(tier));
      for (ModelFileId aux : tier_aux_files(tier)) {
        // Cancelling a queued Standard while Pro runs removes Standard's own partial model but
        // skips this shared one.
        if (aux == ModelFileId::LidV1 && other_writes_lid) continue;
        (void)models::fetch::remove_partial(manager.models_folder(), aux);
      }
    }
    manager.with_state([&](DownloadState& s) { s.becomes_default.erase(tier); });
    manager.send(DownloadEvent{});
  }
  nlohmann::ordered_json data;
  data["tier"] = tier_id(tier);
  // Null keeps an absent action apart from Resume in the log, although both do the same.
  data["action"] = action ? nlohmann::ordered_json(action_name(*action)) : nlohmann::ordered_json(nullptr);
  host.log("local", "downloadAction", data);
}

void on_download_event(DownloadHost& host, const DownloadEvent& event) {
  switch (event.kind) {
    case DownloadEvent::Kind::Changed:
      host.emit_engines_changed();
      return;
    case DownloadEvent::Kind::Progress: {
      nlohmann::ordered_json payload;
      payload["tierId"] = tier_id(event.tier);
      payload["bytesDone"] = event.bytes_done;
      payload["bytesTotal"] = event.bytes_total;
      payload["bytesPerSec"] = event.bytes_per_sec;
      host.emit_local_progress(payload);
      return;
    }
    case DownloadEvent::Kind::Failed: {
      nlohmann::ordered_json data;
      data["tier"] = tier_id(event.tier);
      data["code"] = std::string(models::download_failure_code(event.failure));
      host.log("local", "downloadFailed", data);
      host.emit_engines_changed();
      return;
    }
    case DownloadEvent::Kind::Downloaded:
      break;
  }
  host.log("local", "downloaded", nlohmann::ordered_json{{"tier", tier_id(event.tier)}});
  auto setting = host.current_tier_setting();
  if (event.becomes_default && setting.local_tier != event.tier) {
    // The revision guards against overwriting a newer change: read at 7 and changed to 8
    // meanwhile, the call answers "conflict".
    auto error = host.set_default_tier(event.tier, setting.revision);
    if (error == "conflict") {
      // A settings change made meanwhile: read them again and try once more.
      setting = host.current_tier_setting();
      // The other change may already have chosen this tier, which counts as success. A second
      // conflict is not retried, only logged.
      error = setting.local_tier == event.tier ? std::nullopt : host.set_default_tier(event.tier, setting.revision);
    }
    if (error) host.log("local", "defaultAfterDownloadFailed", nlohmann::ordered_json{{"code", *error}});
  } else if (setting.local_tier == event.tier) {
    // The tier was already the default but its files have only now arrived, so no settings change
    // would trigger the load.
    host.preload_current_tier();
  }
  // Sent after the default is settled, so a window that reads the state again sees the final
  // choice.
  host.emit_engines_changed();
  host.emit_status_changed();
}

}  // namespace quillora::local::downloads
