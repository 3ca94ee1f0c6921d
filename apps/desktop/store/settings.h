/*
 * Gathers one plain struct per settings section into Settings, with the defaults given by the
 * member initialisers. The EnumTexts specialisations hold the written text of each enumerator,
 * listed in enumerator order. A JSON value enters through parse_settings, which answers with a
 * SettingsParse holding the record or a SettingsError. A new preference needs more than a member
 * here: build in settings_json.cpp has to write it too, and the start-up load only looks for keys
 * that default_settings_json contains.
 */
#pragma once
// The settings record: every user preference of the desktop program, its
// defaults, and parse_settings, the one way a JSON value becomes a record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "store/dictation_language.h"
#include "store/enum_text.h"

namespace quillora::store {

// Enumerator order is tied to the arrays below: Duck has the value 1 and texts[1] is "duck".
// Moving or adding an enumerator means the same change in its array.
enum class PauseOtherAudio : uint8_t { Off, Duck, Mute, PauseMedia };
enum class Theme : uint8_t { Dark, Light, System };
enum class UiLanguage : uint8_t { Hu, En };
enum class ReduceMotion : uint8_t { System, On, Off };
enum class HistoryRetention : uint8_t { Forever, Days30, Days90 };
enum class WarmPolicy : uint8_t { Cold, Warm, Always };
enum class WidgetVisibility : uint8_t { Always, Recording, Hidden };
enum class WidgetSize : uint8_t { S, M, L };
enum class RecordingView : uint8_t { Pill, Icon };
enum class DeepLinkStart : uint8_t { Off, On, Token };
enum class UpdateChannel : uint8_t { Stable, Beta };

template <> struct EnumTexts<PauseOtherAudio> {
  // The length is written out, so a text too many does not compile, while a text too few leaves an
  // empty string_view in the last place.
  static constexpr std::array<std::string_view, 4> texts{"off", "duck", "mute", "pauseMedia"};
};
template <> struct EnumTexts<Theme> {
  static constexpr std::array<std::string_view, 3> texts{"dark", "light", "system"};
};
template <> struct EnumTexts<UiLanguage> {
  static constexpr std::array<std::string_view, 2> texts{"hu", "en"};
};
template <> struct EnumTexts<ReduceMotion> {
  static constexpr std::array<std::string_view, 3> texts{"system", "on", "off"};
};
template <> struct EnumTexts<HistoryRetention> {
  // The number of days behind Days30 and Days90 comes from retention_days in takes_store.cpp, not
  // from these strings.
  static constexpr std::array<std::string_view, 3> texts{"forever", "30d", "90d"};
};
template <> struct EnumTexts<WarmPolicy> {
  static constexpr std::array<std::string_view, 3> texts{"cold", "warm", "always"};
};
template <> struct EnumTexts<WidgetVisibility> {
  static constexpr std::array<std::string_view, 3> texts{"always", "recording", "hidden"};
};
template <> struct EnumTexts<WidgetSize> {
  static constexpr std::array<std::string_view, 3> texts{"s", "m", "l"};
};
template <> struct EnumTexts<RecordingView> {
  static constexpr std::array<std::string_view, 2> texts{"pill", "icon"};
};
template <> struct EnumTexts<DeepLinkStart> {
  static constexpr std::array<std::string_view, 3> texts{"off", "on", "token"};
};
template <> struct EnumTexts<UpdateChannel> {
  static constexpr std::array<std::string_view, 2> texts{"stable", "beta"};
};

struct General {
  bool launch_at_login = true;
  bool start_hidden = true;
  bool recording_sounds = true;
  PauseOtherAudio pause_other_audio = PauseOtherAudio::Off;
  uint32_t duck_level_pct = 20;
  bool copy_only = false;
  bool clipboard_history = false;
  // Defaulted, so a new member joins the comparison by itself; Settings::operator== in turn relies
  // on the operator of each group.
  bool operator==(const General&) const = default;
};

struct Polish {
  bool enabled = false;
  PolishMode mode = PolishMode::Prompt;
  std::string custom_instructions;
  bool operator==(const Polish&) const = default;
};

struct Appearance {
  Theme theme = Theme::System;
  UiLanguage ui_language = UiLanguage::En;
  ReduceMotion reduce_motion = ReduceMotion::System;
  bool operator==(const Appearance&) const = default;
};

struct Privacy {
  bool analytics_opt_in = false;
  bool crash_reports_opt_in = false;
  bool store_target_app = true;
  HistoryRetention history_retention = HistoryRetention::Forever;
  bool operator==(const Privacy&) const = default;
};

struct Voice {
  EngineChoice engine = EngineChoice::Local;
  CloudTier cloud_tier = CloudTier::Cloud;
  LocalTier local_tier = LocalTier::LocalStandard;
  DictationLanguage language = DictationLanguage::of("hu");
  bool tech_terms = true;
  bool use_gpu = true;
  bool cpu_on_battery = false;
  bool operator==(const Voice&) const = default;
};

struct Microphone {
  // Without a value this is written as JSON null, not left out, so the key stays present in the
  // written form.
  std::optional<std::string> device_id;
  std::optional<std::string> device_label;
  bool noise_suppression = false;
  // A plain number with no check of its own: limits are reported by parse_settings as RuleBroken,
  // and an assignment in code passes without one.
  uint32_t gain_percent = 100;
  uint32_t vad_sensitivity = 50;
  uint32_t max_recording_seconds = 300;
  WarmPolicy warm_policy = WarmPolicy::Cold;
  uint32_t warm_minutes = 10;
  bool operator==(const Microphone&) const = default;
};

struct Widget {
  WidgetVisibility visibility = WidgetVisibility::Always;
  bool follow_cursor = false;
  bool lock_position = false;
  WidgetSize size = WidgetSize::M;
  bool hide_in_fullscreen = true;
  RecordingView recording_view = RecordingView::Pill;
  bool operator==(const Widget&) const = default;
};

struct DeepLinks {
  DeepLinkStart start = DeepLinkStart::Off;
  bool operator==(const DeepLinks&) const = default;
};

struct Updates {
  bool auto_check = true;
  UpdateChannel channel = UpdateChannel::Stable;
  bool operator==(const Updates&) const = default;
};

struct Onboarding {
  uint32_t step = 0;
  bool completed = false;
  bool skipped = false;
  bool operator==(const Onboarding&) const = default;
};

inline constexpr uint32_t kSettingsSchemaVersion = 1;

// Default-constructed, the record holds the defaults.
struct Settings {
  // The start-up load skips the stored schemaVersion, so a loaded record has this constant
  // whatever the file says.
  uint32_t schema_version = kSettingsSchemaVersion;
  uint32_t revision = 0;
  General general;
  Polish polish;
  Appearance appearance;
  Privacy privacy;
  Voice voice;
  Microphone microphone;
  Widget widget;
  DeepLinks deep_links;
  Updates updates;
  Onboarding onboarding;
  // Compares revision too: two records with the same preferences but revisions 3 and 4 are
  // unequal.
  bool operator==(const Settings&) const = default;
};

// Why a JSON value is not a settings record.
struct SettingsError {
  struct Malformed {};  // the value does not decode into the record
  struct RuleBroken {
    // Views own no text, so both must refer to storage that outlives the error, as string literals
    // do.
    std::string_view path;  // dotted key path, "microphone.gainPercent"
    std::string_view rule;  // the broken rule, "25..=300"
  };
  // Malformed comes first and is therefore what a default-constructed SettingsError holds. A
  // successful SettingsParse can carry it as well, so ok() has to be asked before error is read.
  std::variant<Malformed, RuleBroken> form;

  bool is_malformed() const { return std::holds_alternative<Malformed>(form); }
  // Null for Malformed. The pointer leads into this object and dies with it, so it must not be
  // taken from a temporary and kept.
  const RuleBroken* rule_broken() const { return std::get_if<RuleBroken>(&form); }
};

// The record or the reason it was refused. No side effects; any thread.
struct SettingsParse {
  std::optional<Settings> settings;
  SettingsError error;
  bool ok() const { return settings.has_value(); }
};

SettingsParse parse_settings(const nlohmann::json& value);

// The defaults as a JSON value in the written form.
nlohmann::json default_settings_json();

// polish.customInstructions and microphone.deviceLabel texts in NFC; every
// other value unchanged.
nlohmann::json normalize_patch_value(std::string_view dotted_path, const nlohmann::json& value);

}  // namespace quillora::store
