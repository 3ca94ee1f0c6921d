#pragma once
// The desktop side of the service's JSON-lines protocol: request lines out,
// event records in. Requests are the protocol's own records (wire_types.h);
// the events read here are the desktop's records.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "local/local_tiers.h"
#include "protocol/wire_types.h"

namespace quillora::sidecar {

using local::Device;
using local::LocalError;
using local::LocalTier;
using local::LogLevel;
using Request = ql::local::Request;

// A request's JSON text must stay below this many bytes; with its line feed a
// line is then at most 1,048,576 bytes.
inline constexpr size_t kMaxRequestJsonBytes = 1'048'575;

struct Caps {
  bool gpu = false;
  std::vector<LocalTier> live;
};

struct GpuHealth {
  bool available = false;
  bool healthy = false;
  std::optional<std::string> reason;
};

struct ReadyEvent {
  uint64_t id = 0;
  uint32_t proto = 0;
  std::string runtime;
  Caps caps;
};
struct LoadedEvent {
  uint64_t id = 0;
  LocalTier tier{};
  Device device{};
  uint64_t load_ms = 0;
};
struct UnloadedEvent {
  uint64_t id = 0;
  LocalTier tier{};
};
struct PartialEvent {
  uint64_t id = 0;
  std::string take_id;
  std::string committed;
  std::string tentative;
};
struct FinalEvent {
  uint64_t id = 0;
  std::string take_id;
  std::string text;
  std::optional<std::string> lang;  // one of the 25 dictation codes
  uint64_t audio_ms = 0;
  uint64_t decode_ms = 0;
  Device device{};
};
struct HealthEvent {
  uint64_t id = 0;
  std::vector<LocalTier> loaded;
  std::optional<Device> device;
  GpuHealth gpu;
  uint64_t rss_mb = 0;
};
struct PongEvent {
  uint64_t id = 0;
  uint64_t nonce = 0;
};
struct LogEvent {
  LogLevel level{};
  std::string code;
  std::optional<uint64_t> ms;
};
struct ErrorEvent {
  std::optional<uint64_t> id;
  std::optional<std::string> take_id;
  LocalError code{};
  bool retryable = false;
};

using Message = std::variant<ReadyEvent, LoadedEvent, UnloadedEvent, PartialEvent, FinalEvent, HealthEvent,
                             PongEvent, LogEvent, ErrorEvent>;

// The request id an event answers; none for log events and for error events without id.
std::optional<uint64_t> message_id(const Message& message);

enum class WriteFailureKind : uint8_t { InvalidData, Io };

struct WriteFailure {
  WriteFailureKind kind = WriteFailureKind::Io;
  std::string message;
  int error_number = 0;  // for Io
};

struct EncodedRequest {
  std::optional<std::string> line;  // the JSON text with its line feed
  WriteFailure failure;
  bool ok() const { return line.has_value(); }
};

// One request as one compact line: "type" first, the fields in protocol order,
// "lang" as the code or "auto". Refuses a path that is not valid UTF-8 and a
// JSON text of 1,048,576 bytes or more.
EncodedRequest encode_request(const Request& request);

// The samples as little-endian 16-bit values in standard Base64 with padding.
std::string encode_pcm16le(const std::vector<int16_t>& samples);

// One received line (without its line feed) as an event. nullopt when the line
// is unusable: not one JSON object with nothing but white space after it, a
// repeated key, a missing or mistyped field, a number with sign, fraction or
// exponent or out of range, an unknown "type" or enumerated text. Unknown keys
// are skipped.
std::optional<Message> parse_message(std::string_view line);

}  // namespace quillora::sidecar
