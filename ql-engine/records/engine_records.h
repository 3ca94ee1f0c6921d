#pragma once
// The records that cross the engine's border: its configuration, the
// program's commands, the recorder's answers and the one-byte enumerations.
// Field order and widths are part of the contract with the program.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace ql::engine {

// Failure codes of the engine. Where a call returns a code byte, kCodeNone (9)
// means success; 9 is never an EngineErrorCode inside an event.
enum class EngineErrorCode : uint8_t {
  MicOpenFailed = 0,
  MicDeviceLost = 1,
  MicPermissionDenied = 2,
  StorageFailed = 3,
  HookUnavailable = 4,
  ClipboardBusy = 5,
  Unsupported = 6,
  Busy = 7,
  Internal = 8,
};
inline constexpr uint8_t kCodeNone = 9;

// "mic_open_failed" … "internal"; empty for a value outside 0..8.
std::string_view engine_error_code_name(EngineErrorCode code);
// The code for a byte 0..8; nullopt otherwise (9 included).
std::optional<EngineErrorCode> engine_error_code_from_byte(uint8_t byte);
// The JSON text value of the code's name ("internal" when it has none).
nlohmann::json engine_error_code_value(EngineErrorCode code);
// Writes the code as its name text into out.
void serialize_engine_error_code(EngineErrorCode code, nlohmann::json& out);

// Why a take could not start on the microphone, for the log: the code alone
// does not tell a slow device from a missing, refused or busy one.
enum class MicFailure : uint8_t {
  None,
  NoFirstBlock,   // opened, but no audio came within the recorder's wait
  SourceEnded,    // the source ended before its first audio
  DeviceMissing,  // no such device, or no default one
  Refused,        // access to the microphone denied
  Busy,           // the device is in use
  Unsupported,    // its sample format, channels or rate cannot be taken
  OpenFailed,     // any other failure to open
  NoAnswer,       // the recorder did not answer in time
};
// "noFirstBlock" … "noAnswer"; empty for None.
std::string_view mic_failure_name(MicFailure failure);

enum class CaptureSource : uint8_t { Hotkey = 0, Ui = 1, Widget = 2, Tray = 3, DeepLink = 4 };
std::string_view capture_source_name(CaptureSource source);  // "hotkey" … "deepLink"

// 4 is a take started by a command, with no binding.
enum class BindingAction : uint8_t {
  PushToTalk = 0,
  PushToTalkAlternate = 1,
  ToggleRecording = 2,
  ShowWidget = 3,
  None = 4,
};
std::string_view binding_action_name(BindingAction action);  // "" for None
inline constexpr int kBindingActionCount = 4;  // the bindable actions 0..3

enum class StopReason : uint8_t { User = 0, MaxDuration = 1 };
std::string_view stop_reason_name(StopReason reason);  // "user", "maxDuration"

// How long the microphone stays open between takes.
enum class WarmPolicy : uint8_t { Cold = 0, Warm = 1, Always = 2 };

// The recorder's configuration, built by the program from its settings.
struct RecorderSettings {
  std::optional<std::string> device;  // absent: the system default input
  uint32_t max_recording_ms = 0;
  uint16_t warm_minutes = 0;
  uint16_t pre_roll_ms = 750;      // the recorder caps it at 2000
  uint8_t warm_policy = 0;         // a WarmPolicy byte; other values act as Always
  bool operator==(const RecorderSettings&) const = default;
};

// The input hook's configuration, built by the program from the bindings;
// the binding matcher works from it as it is.
struct HookConfig {
  std::string push_to_talk;  // binding texts, "" when unset
  std::string push_to_talk_alternate;
  std::string toggle_recording;
  std::string show_widget;
  bool enabled = true;
  bool paused = false;                // while true no binding matches
  uint8_t mouse_extra_modifiers = 0;  // non-zero: a bound mouse button ignores held modifiers
  bool operator==(const HookConfig&) const = default;

  // The binding text of an action; "" for None.
  const std::string& binding(BindingAction action) const;
};

// The argument of the engine's start.
struct EngineConfig {
  HookConfig hook;
  std::filesystem::path takes_folder;
  RecorderSettings recorder;
};

// Commands from the program to the dispatcher, in variant order.
namespace command {
struct Start {
  CaptureSource source = CaptureSource::Hotkey;
};
struct Stop {};
struct Toggle {
  CaptureSource source = CaptureSource::Hotkey;
};
struct ApplySettings {
  RecorderSettings settings;
};
struct Shutdown {};
}  // namespace command
using EngineCommand =
    std::variant<command::Start, command::Stop, command::Toggle, command::ApplySettings, command::Shutdown>;

// The recorder's answer to a Start.
struct StartReply {
  std::string device;              // name of the open input device
  uint64_t capture_id = 0;
  uint64_t source_opened_us = 0;
  uint64_t audio_start_us = 0;     // first kept pre-roll sample, else the trigger time
  uint32_t device_rate = 0;
  uint16_t pre_roll_ms = 0;        // 0 when the device was opened for this take
  uint16_t device_channels = 0;
  bool warm = false;               // the device was open and healthy at the Start
  bool operator==(const StartReply&) const = default;
};

// The recorder's answer to a Stop.
struct TakeResult {
  std::optional<std::filesystem::path> path;  // absent when the take got no samples
  uint64_t capture_id = 0;
  uint64_t samples = 0;       // 16 kHz mono samples written
  uint32_t duration_ms = 0;   // samples × 1000 / 16000, saturating
  float peak = 0.0f;          // largest absolute sample, 0..1
  uint32_t dropped_blocks = 0;
  bool operator==(const TakeResult&) const = default;
};

// samples × 1000 / 16000, the largest u32 when it does not fit.
uint32_t duration_ms_for_samples(uint64_t samples);

// The take file's name: "take-<capture id>.wav".
std::string take_file_name(uint64_t capture_id);

}  // namespace ql::engine
