/*
 * Defines the plain records that carry requests in and events out, gathered into the Request and
 * Message variants. An answering event repeats the id of its request, and take_id ties together
 * the messages about one recording. The enums' numeric values matter, because wire_types.cpp uses
 * them as table indexes.
 */
#pragma once
// The records of the JSON-lines protocol between Quillora and ql-local.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ql::local {

inline constexpr uint32_t kProtocolVersion = 1;
inline constexpr std::string_view kRuntimeId = "ql-rt-1";
inline constexpr size_t kMaxRequestLineBytes = 1'048'576;
// One byte below the request limit, which leaves room for the line feed that EventWriter appends:
// 1,048,575 + 1 = 1,048,576.
inline constexpr size_t kMaxEventBytes = 1'048'575;
// Equals 16,000 samples of two bytes, one second at the 16,000 samples per second the decode
// worker reckons with.
inline constexpr size_t kMaxAudioBytes = 32'000;

// The values double as the first five of ModelFileId, so a new tier needs its file at the same
// position there and its text at that position in the tables.
enum class LocalTier : uint8_t { English, Live, Lite, Standard, Pro };
enum class ModelFileId : uint8_t { EnglishV1, LiveV1, LiteV1, StandardV1, ProV1, LidV1, VadV1 };
enum class LoadDevice : uint8_t { Auto, Cpu, Gpu };
enum class Device : uint8_t { Cpu, Gpu };
// A higher value is more detailed: with the level at Info (2), EventWriter drops Debug (3) and
// keeps Warn (1).
enum class LogLevel : uint8_t { Error, Warn, Info, Debug };  // ordered
enum class LocalError : uint8_t {
  GpuFailed,
  ModelInvalid,
  ModelMissing,
  Oom,
  Timeout,
  Cancelled,
  BadAudio,
  RuntimeMissing,
  Protocol,
};

std::string_view tier_text(LocalTier t);
std::string_view model_file_text(ModelFileId f);
std::string_view load_device_text(LoadDevice d);
std::string_view device_text(Device d);
std::string_view log_level_text(LogLevel l);
std::string_view local_error_text(LocalError e);
std::optional<LocalTier> parse_tier(std::string_view s);
std::optional<ModelFileId> parse_model_file(std::string_view s);
std::optional<LoadDevice> parse_load_device(std::string_view s);
std::optional<LogLevel> parse_log_level(std::string_view s);

// The tier's own model file (english-v1 for local-english …).
ModelFileId tier_model_file(LocalTier t);
// False exactly for local_model_invalid, local_model_missing and local_bad_audio.
bool is_retryable(LocalError e);

// The 25 dictation language codes, in order.
const std::vector<std::string_view>& dictation_languages();
bool is_dictation_language(std::string_view code);

// The language rule of requests: trims Unicode white space; "auto" in any
// ASCII case gives an empty optional inside; another text is lowered (A-Z)
// and must be a dictation code. nullopt when the text is unusable.
std::optional<std::optional<std::string>> parse_request_language(std::string_view text);

struct FileRef {
  ModelFileId file_id;
  std::string path;
};

struct HelloRequest {
  uint64_t id;
  uint32_t proto;
  uint32_t parent_pid;
  LogLevel log_level;
};
struct LoadRequest {
  uint64_t id;
  LocalTier tier;
  std::string runtime;
  std::vector<FileRef> files;
  std::vector<FileRef> aux;
  LoadDevice device;
  uint32_t threads;
};
struct UnloadRequest {
  uint64_t id;
  LocalTier tier;
};
struct TranscribeFileRequest {
  uint64_t id;
  std::string take_id;
  LocalTier tier;
  std::string path;
  std::optional<std::string> lang;  // none for "auto"
};
struct StreamBeginRequest {
  uint64_t id;
  std::string take_id;
  LocalTier tier;
  std::optional<std::string> lang;
};
struct AudioRequest {
  uint64_t id;
  std::string take_id;
  // Within a stream the worker expects 0 first and then one more per message; a gap or a repeat
  // ends the stream with a protocol error.
  uint64_t seq;
  std::vector<int16_t> samples;
};
struct StreamEndRequest {
  uint64_t id;
  std::string take_id;
};
struct CancelRequest {
  uint64_t id;
  std::string take_id;
};
struct HealthRequest {
  uint64_t id;
};
struct PingRequest {
  uint64_t id;
  uint64_t nonce;
};
struct ShutdownRequest {
  uint64_t id;
};

using Request = std::variant<HelloRequest, LoadRequest, UnloadRequest, TranscribeFileRequest, StreamBeginRequest,
                             AudioRequest, StreamEndRequest, CancelRequest, HealthRequest, PingRequest,
                             ShutdownRequest>;

struct ReadyEvent {
  uint64_t id;
};
struct LoadedEvent {
  uint64_t id;
  LocalTier tier;
  Device device;
  // Is 0 when the tier was already loaded and nothing had to be done.
  uint64_t load_ms;
};
struct UnloadedEvent {
  uint64_t id;
  LocalTier tier;
};
struct PartialEvent {
  uint64_t id;
  std::string take_id;
  std::string committed;
  // The part that follows committed; the worker joins the two in this order to make a stream's
  // final text.
  std::string tentative;
};
struct FinalEvent {
  uint64_t id;
  std::string take_id;
  std::string text;
  std::optional<std::string> lang;
  uint64_t audio_ms;
  // For a file, the time from the start of the take, language identification included; for a
  // stream, the sum of the time spent feeding and finalizing, without the waits between messages.
  uint64_t decode_ms;
  Device device;
};
struct HealthEvent {
  uint64_t id;
  std::optional<LocalTier> loaded;  // written as [] or [tier]
  std::optional<Device> device;
  uint64_t rss_mb;
};
struct PongEvent {
  uint64_t id;
  uint64_t nonce;
};
struct LogEvent {
  LogLevel level;
  std::string code;
  std::optional<uint64_t> ms;
};
struct ErrorEvent {
  // Empty when the error replaces an oversized event that has no id of its own.
  std::optional<uint64_t> id;
  std::optional<std::string> take_id;
  LocalError code;
};

using Message = std::variant<ReadyEvent, LoadedEvent, UnloadedEvent, PartialEvent, FinalEvent, HealthEvent,
                             PongEvent, LogEvent, ErrorEvent>;

}  // namespace ql::local
