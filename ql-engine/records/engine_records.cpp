/*
 * Maps the engine's enums to the names used outside it and back from bytes, and derives take
 * durations and file names. Table lookups check the index and switches fall through to an empty
 * result, so an unknown value never reads out of range. The functions keep no changing state and
 * can be called from several threads.
 */
#include "records/engine_records.h"

#include <array>

namespace ql::engine {

namespace {

// Indexed by the enum's numeric value, so the order must match the enumerators; 3 gives
// "storage_failed".
constexpr std::array<std::string_view, 9> kErrorNames = {
    "mic_open_failed", "mic_device_lost", "mic_permission_denied", "storage_failed", "hook_unavailable",
    "clipboard_busy",  "unsupported",     "busy",                  "internal"};

constexpr std::array<std::string_view, 5> kSourceNames = {"hotkey", "ui", "widget", "tray", "deepLink"};

constexpr std::array<std::string_view, 4> kActionNames = {"pushToTalk", "pushToTalkAlternate",
                                                          "toggleRecording", "showWidget"};

}  // namespace

std::string_view engine_error_code_name(EngineErrorCode code) {
  const auto i = static_cast<size_t>(code);
  return i < kErrorNames.size() ? kErrorNames[i] : std::string_view{};
}

// Only bytes 0 to 8 are codes. The WAV writer's success status, 9, therefore yields nullopt.
std::optional<EngineErrorCode> engine_error_code_from_byte(uint8_t byte) {
  if (byte >= kErrorNames.size()) return std::nullopt;
  return static_cast<EngineErrorCode>(byte);
}

nlohmann::json engine_error_code_value(EngineErrorCode code) {
  const std::string_view name = engine_error_code_name(code);
  // An unknown code is reported as "internal", so the JSON value is never an empty string.
  return std::string(name.empty() ? kErrorNames[static_cast<size_t>(EngineErrorCode::Internal)] : name);
}

void serialize_engine_error_code(EngineErrorCode code, nlohmann::json& out) { out = engine_error_code_value(code); }

std::string_view mic_failure_name(MicFailure failure) {
  switch (failure) {
    case MicFailure::None: return {};
    case MicFailure::NoFirstBlock: return "noFirstBlock";
    case MicFailure::SourceEnded: return "sourceEnded";
    case MicFailure::DeviceMissing: return "deviceMissing";
    case MicFailure::Refused: return "refused";
    case MicFailure::Busy: return "busy";
    case MicFailure::Unsupported: return "unsupported";
    case MicFailure::OpenFailed: return "openFailed";
    case MicFailure::NoAnswer: return "noAnswer";
  }
  // Reached only by a value that matches no enumerator above.
  return {};
}

std::string_view capture_source_name(CaptureSource source) {
  const auto i = static_cast<size_t>(source);
  return i < kSourceNames.size() ? kSourceNames[i] : std::string_view{};
}

std::string_view binding_action_name(BindingAction action) {
  const auto i = static_cast<size_t>(action);
  return i < kActionNames.size() ? kActionNames[i] : std::string_view{};
}

std::string_view stop_reason_name(StopReason reason) {
  switch (reason) {
    case StopReason::User: return "user";
    case StopReason::MaxDuration: return "maxDuration";
  }
  return {};
}

uint32_t duration_ms_for_samples(uint64_t samples) {
  // Multiplied in 128 bits so no sample count overflows, and rounded down: 2560 samples give 160
  // ms, 15 give 0. Results beyond 32 bits saturate.
  const unsigned __int128 ms = static_cast<unsigned __int128>(samples) * 1000u / 16000u;
  return ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms);
}

const std::string& HookConfig::binding(BindingAction action) const {
  // Gives None a string to refer to that outlives the call; the other results refer into this
  // config and last only as long as it does.
  static const std::string kNone;
  switch (action) {
    case BindingAction::PushToTalk: return push_to_talk;
    case BindingAction::PushToTalkAlternate: return push_to_talk_alternate;
    case BindingAction::ToggleRecording: return toggle_recording;
    case BindingAction::ShowWidget: return show_widget;
    case BindingAction::None: break;
  }
  return kNone;
}

// Writes plain decimal without padding, which parse_take_file_name reads back: 42 gives
// "take-42.wav".
std::string take_file_name(uint64_t capture_id) { return "take-" + std::to_string(capture_id) + ".wav"; }

}  // namespace ql::engine
