/*
 * Writes a Settings record as JSON. build fills one object per group and moves them into a root
 * object; as a template it gives the sorted and the ordered form from the same code, so their keys
 * and values cannot drift apart. settings_to_json and settings_to_ordered_json only choose the
 * JSON type, and write_settings_view puts the ordered form beside the revision and appends both as
 * text.
 */
#include "store/settings_json.h"

namespace quillora::store {

namespace {

// Json appears only in the return type and cannot be deduced, so callers have to name it, as in
// optional_text<Json>.
template <typename Json>
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// Builds the record's members in record order; Json decides the key order of
// the result (nlohmann::json sorts, ordered_json keeps this order).
template <typename Json>
Json build(const Settings& s) {
  Json general = Json::object();
  general["launchAtLogin"] = s.general.launch_at_login;
  general["startHidden"] = s.general.start_hidden;
  general["recordingSounds"] = s.general.recording_sounds;
  // Enums go out as text, so the default here is "off" and not 0.
  general["pauseOtherAudio"] = enum_text(s.general.pause_other_audio);
  general["duckLevelPct"] = s.general.duck_level_pct;
  general["copyOnly"] = s.general.copy_only;
  general["clipboardHistory"] = s.general.clipboard_history;

  Json polish = Json::object();
  polish["enabled"] = s.polish.enabled;
  polish["mode"] = enum_text(s.polish.mode);
  polish["customInstructions"] = s.polish.custom_instructions;

  Json appearance = Json::object();
  appearance["theme"] = enum_text(s.appearance.theme);
  appearance["uiLanguage"] = enum_text(s.appearance.ui_language);
  appearance["reduceMotion"] = enum_text(s.appearance.reduce_motion);

  Json privacy = Json::object();
  privacy["analyticsOptIn"] = s.privacy.analytics_opt_in;
  privacy["crashReportsOptIn"] = s.privacy.crash_reports_opt_in;
  privacy["storeTargetApp"] = s.privacy.store_target_app;
  privacy["historyRetention"] = enum_text(s.privacy.history_retention);

  Json voice = Json::object();
  voice["engine"] = enum_text(s.voice.engine);
  voice["cloudTier"] = enum_text(s.voice.cloud_tier);
  voice["localTier"] = enum_text(s.voice.local_tier);
  voice["language"] = s.voice.language.text();
  voice["techTerms"] = s.voice.tech_terms;
  voice["useGpu"] = s.voice.use_gpu;
  voice["cpuOnBattery"] = s.voice.cpu_on_battery;

  Json microphone = Json::object();
  // Both device keys are written even when no device is set, then as null.
  microphone["deviceId"] = optional_text<Json>(s.microphone.device_id);
  microphone["deviceLabel"] = optional_text<Json>(s.microphone.device_label);
  microphone["noiseSuppression"] = s.microphone.noise_suppression;
  microphone["gainPercent"] = s.microphone.gain_percent;
  microphone["vadSensitivity"] = s.microphone.vad_sensitivity;
  microphone["maxRecordingSeconds"] = s.microphone.max_recording_seconds;
  microphone["warmPolicy"] = enum_text(s.microphone.warm_policy);
  microphone["warmMinutes"] = s.microphone.warm_minutes;

  Json widget = Json::object();
  widget["visibility"] = enum_text(s.widget.visibility);
  widget["followCursor"] = s.widget.follow_cursor;
  widget["lockPosition"] = s.widget.lock_position;
  widget["size"] = enum_text(s.widget.size);
  widget["hideInFullscreen"] = s.widget.hide_in_fullscreen;
  widget["recordingView"] = enum_text(s.widget.recording_view);

  Json deep_links = Json::object();
  deep_links["start"] = enum_text(s.deep_links.start);

  Json updates = Json::object();
  updates["autoCheck"] = s.updates.auto_check;
  updates["channel"] = enum_text(s.updates.channel);

  Json onboarding = Json::object();
  onboarding["step"] = s.onboarding.step;
  onboarding["completed"] = s.onboarding.completed;
  onboarding["skipped"] = s.onboarding.skipped;

  // In the ordered form the order of these assignments is the key order, so moving a line changes
  // the output text.
  Json out = Json::object();
  out["schemaVersion"] = s.schema_version;
  out["revision"] = s.revision;
  // The group objects are not read again, so moving them saves a deep copy of each.
  out["general"] = std::move(general);
  out["polish"] = std::move(polish);
  out["appearance"] = std::move(appearance);
  out["privacy"] = std::move(privacy);
  out["voice"] = std::move(voice);
  out["microphone"] = std::move(microphone);
  out["widget"] = std::move(widget);
  out["deepLinks"] = std::move(deep_links);
  out["updates"] = std::move(updates);
  out["onboarding"] = std::move(onboarding);
  return out;
}

}  // namespace

nlohmann::json settings_to_json(const Settings& settings) { return build<nlohmann::json>(settings); }

nlohmann::ordered_json settings_to_ordered_json(const Settings& settings) {
  return build<nlohmann::ordered_json>(settings);
}

void write_settings_view(const SettingsView& view, std::string& sink) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // The revision stands twice in the output, here and inside settings, so a reader gets it without
  // opening the record.
  out["revision"] = view.revision;
  out["settings"] = settings_to_ordered_json(view.settings);
  // The indent of -1 gives one line, and false leaves non-ASCII characters as UTF-8. With replace,
  // bytes that are not valid UTF-8 become U+FFFD; the default handler would throw instead. The +=
  // keeps what sink already holds.
  sink += out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace quillora::store
