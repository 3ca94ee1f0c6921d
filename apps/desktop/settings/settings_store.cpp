/*
 * Keeps the current settings record in memory beside the JSON document it came from, and changes
 * both only through update_settings. An update checks the revision and the patch, writes the file
 * and swaps in the new record while it holds mu_, then releases that lock and hands the record to
 * push_saved_settings. That step takes push_mu_, compares the record with the one last pushed and
 * calls the targets for what differs. Since saving and pushing use separate locks, pushes can
 * arrive out of order, and the revision decides which of them still count.
 */
#include "settings/settings_store.h"

#include "log/structured_log.h"
#include "settings/recorder_settings.h"
#include "settings/settings_patch.h"
#include "store/json_file.h"

namespace quillora::settings {

namespace {

using store::IpcError;
using store::IpcErrorCode;
using store::Settings;

// Days kept, Forever as the longest.
int retention_rank(store::HistoryRetention r) {
  // Forever leaves the switch and ranks 1073741824, so Forever to Days90 counts as shorter while
  // Days30 to Days90 does not.
  switch (r) {
    case store::HistoryRetention::Days30: return 30;
    case store::HistoryRetention::Days90: return 90;
    case store::HistoryRetention::Forever: break;
  }
  return 1 << 30;
}

bool retention_shortened(store::HistoryRetention before, store::HistoryRetention next) {
  return retention_rank(next) < retention_rank(before);
}

// Brings the program in line with next, comparing with what it was last given.
void push_changes(const Settings& before, const Settings& next, const store::SettingsView& view,
                  SettingsPushTargets& targets, const store::StoreContext& ctx) {
  if (before.microphone != next.microphone) targets.send_recorder_settings(build_recorder_settings(next));

  if (before.widget != next.widget || before.appearance.reduce_motion != next.appearance.reduce_motion) {
    targets.post_widget_settings(WidgetSettingsPush{next.widget, next.appearance.reduce_motion});
  }

  if (before.general.launch_at_login != next.general.launch_at_login ||
      before.general.start_hidden != next.general.start_hidden) {
    // A failure here stops nothing: ok goes to the log and the later pushes still run.
    const bool ok = targets.apply_autostart(next.general.launch_at_login, next.general.start_hidden);
    log::log_event(ctx.log, "settings", "autostartApplied", {{"enabled", next.general.launch_at_login}, {"ok", ok}},
                   *ctx.clock);
  }

  if (retention_shortened(before.privacy.history_retention, next.privacy.history_retention))
    targets.apply_history_retention(next.privacy.history_retention);

  if (before.voice.engine != next.voice.engine || before.voice.local_tier != next.voice.local_tier ||
      before.voice.language != next.voice.language) {
    // A change of language alone also comes through here, so it preloads or releases again with
    // the engine unchanged.
    if (next.voice.engine == store::EngineChoice::Local) {
      targets.preload_current_tier();
    } else if (!targets.has_active_downloads()) {
      targets.start_local_release();
    }
    targets.emit_engines_changed();
    targets.emit_status_changed();
  }

  // Sent for each pushed record, even when no group above differs.
  targets.emit_settings_changed(view);
}

}  // namespace

// The wrapped difference is read as signed: 0 - 4294967295 is 1, so 0 comes after, while 1 - 2
// reads as -1. Equal revisions give 0 and are not after each other.
bool revision_after(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

SettingsStore::SettingsStore(std::filesystem::path file, store::SettingsLoad load)
    : file_(std::move(file)),
      settings_(load.settings),
      document_(std::move(load.document)),
      guard_(std::move(load.guard)),
      pushed_(load.settings) {}

store::SettingsView SettingsStore::view() const {
  std::lock_guard lock(mu_);
  return store::SettingsView::of(settings_);
}

Settings SettingsStore::settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

nlohmann::json SettingsStore::document() const {
  std::lock_guard lock(mu_);
  return document_;
}

void push_saved_settings(SettingsStore& store, SettingsPushTargets& targets, const Settings& next,
                         const store::StoreContext& ctx) {
  std::lock_guard push_lock(store.push_mu_);
  // A record with the same revision as the last pushed one is dropped too.
  if (!revision_after(next.revision, store.pushed_.revision)) return;
  const Settings before = store.pushed_;
  store.pushed_ = next;
  push_changes(before, next, store::SettingsView::of(next), targets, ctx);
}

store::IpcResult<store::SettingsView> update_settings(SettingsStore& store, SettingsPushTargets& targets,
                                                      const nlohmann::json& patch, uint32_t expected_revision,
                                                      const store::StoreContext& ctx) {
  Settings next;
  store::SettingsView view;
  {
    // Held from the revision check to the swap, so of two updates made against the same revision
    // the second meets the raised number and gets Conflict.
    std::lock_guard lock(store.mu_);
    const Settings& current = store.settings_;
    if (expected_revision != current.revision) {
      nlohmann::ordered_json details = nlohmann::ordered_json::object();
      details["revision"] = current.revision;
      return IpcError{IpcErrorCode::Conflict, "settings revision mismatch", std::move(details)};
    }
    if (!patch.is_object()) return store::ipc_error_for_field("patch must be an object", "patch");

    const nlohmann::json shape = store::default_settings_json();
    nlohmann::json working = store::settings_to_json(current);
    store::LeafPath path;
    LeafList leaves;
    if (auto error = walk_settings_patch(patch, shape, path, leaves)) return *error;

    // Parsing again after each leaf lets the error name the leaf that caused it; working is a
    // copy, so earlier leaves are lost with it.
    for (const PatchLeaf& leaf : leaves) {
      const std::string field = store::dotted(leaf.path);
      store::set_json_path(working, leaf.path, store::normalize_patch_value(field, leaf.value));
      const store::SettingsParse parsed = store::parse_settings(working);
      if (parsed.ok()) continue;
      if (const auto* broken = parsed.error.rule_broken()) return store::ipc_error_out_of_range(broken->path, broken->rule);
      return store::ipc_error_for_field("value has the wrong type or is not an allowed value", field);
    }

    store::SettingsParse final_parse = store::parse_settings(working);
    if (!final_parse.ok()) return IpcError{IpcErrorCode::Internal, "patched settings failed validation", nullptr};
    next = std::move(*final_parse.settings);
    next.schema_version = store::kSettingsSchemaVersion;
    // Revisions are made equal first, so the comparison sees only real changes and a patch without
    // effect writes nothing.
    next.revision = current.revision;
    if (next == current) return store::SettingsView::of(current);

    next.revision = current.revision + 1;  // wraps after 4294967295
    // Merging into the stored document, not replacing it, keeps keys that the settings record does
    // not know.
    nlohmann::json document = store.document_;
    merge_json_into(document, store::settings_to_json(next));
    if (store::IoResult guarded = store.guard_.before_save(ctx); !guarded.ok()) {
      return store::ipc_error_storage(guarded.failure());
    }
    if (store::IoResult written = store::write_json_atomically(store.file_, document); !written.ok()) {
      return store::ipc_error_storage(written.failure());
    }
    // Memory changes only after the write succeeded, so a storage error leaves the old record and
    // revision in force.
    store.settings_ = next;
    store.document_ = std::move(document);
    view = store::SettingsView::of(next);
  }

  push_saved_settings(store, targets, next, ctx);
  return view;
}

}  // namespace quillora::settings
