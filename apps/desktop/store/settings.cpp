/*
 * Turns a JSON value into Settings in two stages: strict decoding of the shape, then checks of
 * ranges and text. ObjectDecoder takes the known keys of one object, notes each, and finally
 * refuses an object holding other keys; nested groups get a decoder of their own. The first
 * failure at a level sticks, so decode can list all fields without checking in between.
 * parse_settings hands out settings only when both stages pass, and otherwise an error that tells
 * the two apart.
 */
#include "store/settings.h"

#include <set>

#include "runtime/json_strict.h"
#include "store/record_reader.h"
#include "store/settings_json.h"
#include "store/unicode_text.h"

namespace quillora::store {

using nlohmann::json;

namespace {

// A json string built in code can hold bytes that are not UTF-8, so the type check alone is not
// enough.
bool is_text(const json& v) {
  return v.is_string() && ql::rt::is_valid_utf8(v.get_ref<const std::string&>());
}

// Reads the keys of one JSON object of the record; the object must hold
// exactly the keys taken from it (optional ones may be missing).
class ObjectDecoder {
 public:
  // Anything but an object leaves object_ null and ok_ false. Both take and finish test ok_ before
  // they use the pointer.
  explicit ObjectDecoder(const json& value) : object_(value.is_object() ? &value : nullptr) {
    ok_ = object_ != nullptr;
  }

  bool ok() const { return ok_; }

  // The member, or null (and a failure) when a required key is missing.
  const json* take(const char* key, bool required = true) {
    if (!ok_) return nullptr;
    // Noted even when the member is absent; finish only asks whether each member present was
    // taken.
    taken_.insert(key);
    auto it = object_->find(key);
    if (it == object_->end()) {
      if (required) ok_ = false;
      return nullptr;
    }
    return &*it;
  }

  // On failure out keeps its former value. That default is never mistaken for stored data, because
  // ok_ is then false and the whole decode fails.
  void integer(const char* key, uint32_t& out) {
    const json* v = take(key);
    if (!v) return;
    // Whole, non-negative, below 2^32, without fraction or exponent.
    if (auto n = json_u32(*v))
      out = *n;
    else
      ok_ = false;
  }

  void boolean(const char* key, bool& out) {
    const json* v = take(key);
    if (!v) return;
    if (v->is_boolean())
      out = v->get<bool>();
    else
      ok_ = false;
  }

  template <typename E>
  void enumeration(const char* key, E& out) {
    const json* v = take(key);
    if (!v) return;
    std::optional<E> e;
    // Accepts only the plain text of a value, not the single-key object form that RecordReader
    // also reads.
    if (v->is_string()) e = enum_from_text<E>(v->get_ref<const std::string&>());
    if (e)
      out = *e;
    else
      ok_ = false;
  }

  void text(const char* key, std::string& out) {
    const json* v = take(key);
    if (!v) return;
    if (is_text(*v))
      out = v->get<std::string>();
    else
      ok_ = false;
  }

  // Missing and null both mean absent.
  void optional_text(const char* key, std::optional<std::string>& out) {
    // A missing key is no failure here, but a value that is neither text nor null is.
    const json* v = take(key, /*required=*/false);
    if (!v || v->is_null()) {
      out.reset();
    } else if (is_text(*v)) {
      out = v->get<std::string>();
    } else {
      ok_ = false;
    }
  }

  void language(const char* key, DictationLanguage& out) {
    const json* v = take(key);
    if (!v) return;
    std::optional<DictationLanguage> lang;
    if (v->is_string()) lang = parse_dictation_language(v->get_ref<const std::string&>());
    if (lang)
      out = *lang;
    else
      ok_ = false;
  }

  // A nested group object, decoded by fn.
  template <typename Fn>
  void group(const char* key, Fn&& fn) {
    const json* v = take(key);
    if (!v) return;
    ObjectDecoder inner(*v);
    fn(inner);
    // An unknown key, a missing one or a wrong type inside the group fails the outer object too,
    // so one bad field refuses the entire settings value.
    if (!inner.finish()) ok_ = false;
  }

  // True when every key was read and the object holds no other key.
  bool finish() const {
    if (!ok_) return false;
    // Looks for members nobody took: a "polish" object with an extra key "x" fails here even
    // though its three known keys were read correctly.
    for (const auto& item : object_->items())
      if (taken_.count(item.key()) == 0) return false;
    return true;
  }

 private:
  const json* object_;
  std::set<std::string> taken_;
  bool ok_ = true;
};

// Has to name every key that may occur: a key left out here is refused by finish, and one read as
// required refuses any value without it. On failure s may be partly filled and must not be used.
bool decode(const json& value, Settings& s) {
  ObjectDecoder top(value);
  // Any 32-bit number passes for these two; first_broken_rule sets no limits on them either.
  top.integer("schemaVersion", s.schema_version);
  top.integer("revision", s.revision);
  top.group("general", [&](ObjectDecoder& d) {
    auto& g = s.general;
    d.boolean("launchAtLogin", g.launch_at_login);
    d.boolean("startHidden", g.start_hidden);
    d.boolean("recordingSounds", g.recording_sounds);
    d.enumeration("pauseOtherAudio", g.pause_other_audio);
    d.integer("duckLevelPct", g.duck_level_pct);
    d.boolean("copyOnly", g.copy_only);
    d.boolean("clipboardHistory", g.clipboard_history);
  });
  top.group("polish", [&](ObjectDecoder& d) {
    d.boolean("enabled", s.polish.enabled);
    d.enumeration("mode", s.polish.mode);
    d.text("customInstructions", s.polish.custom_instructions);
  });
  top.group("appearance", [&](ObjectDecoder& d) {
    d.enumeration("theme", s.appearance.theme);
    d.enumeration("uiLanguage", s.appearance.ui_language);
    d.enumeration("reduceMotion", s.appearance.reduce_motion);
  });
  top.group("privacy", [&](ObjectDecoder& d) {
    d.boolean("analyticsOptIn", s.privacy.analytics_opt_in);
    d.boolean("crashReportsOptIn", s.privacy.crash_reports_opt_in);
    d.boolean("storeTargetApp", s.privacy.store_target_app);
    d.enumeration("historyRetention", s.privacy.history_retention);
  });
  top.group("voice", [&](ObjectDecoder& d) {
    auto& v = s.voice;
    d.enumeration("engine", v.engine);
    d.enumeration("cloudTier", v.cloud_tier);
    d.enumeration("localTier", v.local_tier);
    d.language("language", v.language);
    d.boolean("techTerms", v.tech_terms);
    d.boolean("useGpu", v.use_gpu);
    d.boolean("cpuOnBattery", v.cpu_on_battery);
  });
  top.group("microphone", [&](ObjectDecoder& d) {
    auto& m = s.microphone;
    // The device id and label are the only keys that may be missing; both then become absent.
    d.optional_text("deviceId", m.device_id);
    d.optional_text("deviceLabel", m.device_label);
    d.boolean("noiseSuppression", m.noise_suppression);
    d.integer("gainPercent", m.gain_percent);
    d.integer("vadSensitivity", m.vad_sensitivity);
    d.integer("maxRecordingSeconds", m.max_recording_seconds);
    d.enumeration("warmPolicy", m.warm_policy);
    d.integer("warmMinutes", m.warm_minutes);
  });
  top.group("widget", [&](ObjectDecoder& d) {
    auto& w = s.widget;
    d.enumeration("visibility", w.visibility);
    d.boolean("followCursor", w.follow_cursor);
    d.boolean("lockPosition", w.lock_position);
    d.enumeration("size", w.size);
    d.boolean("hideInFullscreen", w.hide_in_fullscreen);
    d.enumeration("recordingView", w.recording_view);
  });
  top.group("deepLinks", [&](ObjectDecoder& d) { d.enumeration("start", s.deep_links.start); });
  top.group("updates", [&](ObjectDecoder& d) {
    d.boolean("autoCheck", s.updates.auto_check);
    d.enumeration("channel", s.updates.channel);
  });
  top.group("onboarding", [&](ObjectDecoder& d) {
    d.integer("step", s.onboarding.step);
    d.boolean("completed", s.onboarding.completed);
    d.boolean("skipped", s.onboarding.skipped);
  });
  return top.finish();
}

// Returns the first violation in the order below, naming the dotted path and the permitted range,
// or none. Needs a fully decoded s. The numbers are unsigned, so a range that starts at 0 needs
// only its upper check.
std::optional<SettingsError::RuleBroken> first_broken_rule(const Settings& s) {
  using R = SettingsError::RuleBroken;
  if (s.general.duck_level_pct > 80) return R{"general.duckLevelPct", "0..=80"};
  const std::string& ci = s.polish.custom_instructions;
  // Tab and line feed are permitted in the instructions, while the device texts below allow no
  // control character. Text that is not in NFC breaks the rule instead of being converted here.
  if (count_scalars(ci) > 2000 || has_control_char_except_tab_lf(ci) || !is_nfc(ci))
    return R{"polish.customInstructions", "0..=2000 chars, NFC, no control characters"};
  // Measured in bytes, unlike the label below. An absent id passes, but an empty one does not; an
  // empty label is accepted.
  if (const auto& id = s.microphone.device_id; id && (id->empty() || id->size() > 512 || has_control_char(*id)))
    return R{"microphone.deviceId", "1..=512 bytes"};
  if (const auto& label = s.microphone.device_label;
      label && (count_scalars(*label) > 256 || has_control_char(*label)))
    return R{"microphone.deviceLabel", "0..=256 chars"};
  const Microphone& m = s.microphone;
  // Both ends are included: 25 and 300 pass, 24 and 301 do not.
  if (m.gain_percent < 25 || m.gain_percent > 300) return R{"microphone.gainPercent", "25..=300"};
  if (m.vad_sensitivity > 100) return R{"microphone.vadSensitivity", "0..=100"};
  if (m.max_recording_seconds < 60 || m.max_recording_seconds > 900)
    return R{"microphone.maxRecordingSeconds", "60..=900"};
  if (m.warm_minutes < 1 || m.warm_minutes > 60) return R{"microphone.warmMinutes", "1..=60"};
  if (s.onboarding.step > 4) return R{"onboarding.step", "0..=4"};
  return std::nullopt;
}

}  // namespace

SettingsParse parse_settings(const json& value) {
  SettingsParse out;
  Settings s;
  // Malformed covers the shape of the value: wrong types, missing or unknown keys, unknown
  // enumeration texts. Rules are checked only after this, when every field is known to be filled.
  if (!decode(value, s)) {
    out.error.form = SettingsError::Malformed{};
    return out;
  }
  if (auto broken = first_broken_rule(s)) {
    out.error.form = *broken;
    return out;
  }
  // Set only here, so out.settings never holds values that failed a check.
  out.settings = std::move(s);
  return out;
}

json default_settings_json() { return settings_to_json(Settings{}); }

json normalize_patch_value(std::string_view dotted_path, const json& value) {
  // Composes the text to NFC, since first_broken_rule refuses instructions in any other form: "e"
  // followed by U+0301 becomes the single U+00E9. Values that are not strings, and all other
  // paths, pass through unchanged, which leaves a wrong type for the decoder to refuse.
  if ((dotted_path == "polish.customInstructions" || dotted_path == "microphone.deviceLabel") && value.is_string())
    return json(to_nfc(value.get_ref<const std::string&>()));
  return value;
}

}  // namespace quillora::store
