#pragma once
// The enumerated argument values of the commands and their readers. Each
// value is read from a JSON string (or an object whose only member, named
// by the text, holds null) equal to one of its texts, case-sensitive; the
// position of the text is the value's number. A refusal is the reader's
// message, which the command layer wraps into its argument error.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "records/engine_records.h"
#include "store/dictionary_store.h"
#include "store/enum_text.h"

namespace quillora::ipc {

enum class StatsRange : uint8_t { All, Today, Days7, Days30 };
enum class WindowAction : uint8_t { Minimize, ToggleMaximize, Close };
enum class ExternalTarget : uint8_t {
  AccountWeb, PlansWeb, CreditsWeb, PrivacyPolicy, Support, MicPrivacySettings, SoundSettings, DataFolder,
};
enum class TakeVariant : uint8_t { Final, Original };
enum class DictionaryBulkOp : uint8_t { Activate, Deactivate, Delete, Restore, Purge };
enum class EngineControlAction : uint8_t { SetDefault, Verify, Delete, Pause, Resume, Cancel };
enum class RuntimeAction : uint8_t { Unload, Reload };
enum class DictionaryStatusFilter : uint8_t { Active, Inactive, All, Deleted };

inline constexpr std::array<std::string_view, 4> kStatsRangeTexts{"all", "today", "7d", "30d"};
inline constexpr std::array<std::string_view, 3> kWindowActionTexts{"minimize", "toggleMaximize", "close"};
inline constexpr std::array<std::string_view, 8> kExternalTargetTexts{
    "accountWeb", "plansWeb", "creditsWeb", "privacyPolicy", "support", "micPrivacySettings", "soundSettings",
    "dataFolder"};
inline constexpr std::array<std::string_view, 2> kTakeVariantTexts{"final", "original"};
inline constexpr std::array<std::string_view, 5> kDictionaryBulkOpTexts{"activate", "deactivate", "delete",
                                                                          "restore", "purge"};
inline constexpr std::array<std::string_view, 6> kEngineControlActionTexts{"setDefault", "verify", "delete",
                                                                             "pause", "resume", "cancel"};
inline constexpr std::array<std::string_view, 2> kRuntimeActionTexts{"unload", "reload"};
inline constexpr std::array<std::string_view, 4> kDictionaryStatusFilterTexts{"active", "inactive", "all",
                                                                                "deleted"};
// The binding actions a page names (the engine's BindingAction 0..3).
inline constexpr std::array<std::string_view, 4> kBindingActionTexts{"pushToTalk", "pushToTalkAlternate",
                                                                       "toggleRecording", "showWidget"};

// The number of the text v names, or the reader's message.
using ChoiceRead = std::variant<uint8_t, std::string>;
ChoiceRead read_choice(const nlohmann::json& v, std::span<const std::string_view> texts);

// "unknown variant `x`, expected `a`", "… `a` or `b`", "… one of `a`, `b`, `c`".
std::string unknown_variant_message(std::string_view given, std::span<const std::string_view> texts);
// "invalid type: integer `1`, expected a string": what the value is, and what was wanted.
std::string invalid_type_message(const nlohmann::json& v, std::string_view expected);
// How the type message names a value: "null", "boolean `true`", "integer `1`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_json_value(const nlohmann::json& v);

template <typename E>
using Read = std::variant<E, std::string>;

template <typename E, size_t N>
Read<E> read_enum(const nlohmann::json& v, const std::array<std::string_view, N>& texts) {
  ChoiceRead r = read_choice(v, texts);
  if (auto* n = std::get_if<uint8_t>(&r)) return static_cast<E>(*n);
  return std::get<std::string>(std::move(r));
}

inline Read<StatsRange> parse_stats_range(const nlohmann::json& v) { return read_enum<StatsRange>(v, kStatsRangeTexts); }
inline Read<WindowAction> parse_window_action(const nlohmann::json& v) {
  return read_enum<WindowAction>(v, kWindowActionTexts);
}
inline Read<ExternalTarget> parse_external_target(const nlohmann::json& v) {
  return read_enum<ExternalTarget>(v, kExternalTargetTexts);
}
inline Read<TakeVariant> parse_take_variant(const nlohmann::json& v) {
  return read_enum<TakeVariant>(v, kTakeVariantTexts);
}
inline Read<DictionaryBulkOp> parse_dictionary_bulk_op(const nlohmann::json& v) {
  return read_enum<DictionaryBulkOp>(v, kDictionaryBulkOpTexts);
}
inline Read<store::TierId> parse_takes_retry_tier(const nlohmann::json& v) {
  return read_enum<store::TierId>(v, store::EnumTexts<store::TierId>::texts);
}
inline Read<EngineControlAction> parse_engine_control_action(const nlohmann::json& v) {
  return read_enum<EngineControlAction>(v, kEngineControlActionTexts);
}
inline Read<RuntimeAction> parse_runtime_action(const nlohmann::json& v) {
  return read_enum<RuntimeAction>(v, kRuntimeActionTexts);
}
inline Read<DictionaryStatusFilter> parse_dictionary_status_filter(const nlohmann::json& v) {
  return read_enum<DictionaryStatusFilter>(v, kDictionaryStatusFilterTexts);
}
// A local tier id, "local-english" … "local-pro".
inline Read<store::LocalTier> visit_local_tier(const nlohmann::json& v) {
  return read_enum<store::LocalTier>(v, store::EnumTexts<store::LocalTier>::texts);
}
inline Read<ql::engine::BindingAction> parse_binding_action(const nlohmann::json& v) {
  return read_enum<ql::engine::BindingAction>(v, kBindingActionTexts);
}

// The one-member answers, as JSON text.
std::string write_attempt_no(uint32_t n);   // {"attemptNo":n}
std::string write_capture_id(uint64_t n);   // {"captureId":n}

// Appends the preset entry {"id", "input", "recommended"} of a binding text
// to out (a JSON array under construction); returns the recommended flag.
class JsonWriter;
bool binding_preset_entry(std::string_view input, JsonWriter& out);

}  // namespace quillora::ipc
