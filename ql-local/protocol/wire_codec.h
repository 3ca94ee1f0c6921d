#pragma once
// Reading request lines and writing event lines.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/wire_types.h"

namespace ql::local {

// One request line (without its line feed; one trailing carriage return is
// dropped). nullopt when the line is unusable for any reason.
std::optional<Request> parse_request(std::string_view line);

// The JSON text of one event, or nullopt when it would exceed the line limit.
// Texts that are not valid UTF-8 are repaired with U+FFFD.
std::optional<std::string> serialize_event(const Message& message);

// The id an event answers, if it has one (for the oversized-event replacement).
std::optional<uint64_t> event_id(const Message& message);

enum class PcmError { NotBase64, BadLength };
struct PcmDecode {
  std::vector<int16_t> samples;
  std::optional<PcmError> error;
};
// Standard Base64 with required padding, an even byte count of at most 32,000.
PcmDecode decode_pcm16le(std::string_view text);
std::string_view pcm_error_text(PcmError e);

// Encodes samples the way Quillora sends them (for tests and the desktop side).
std::string encode_pcm16le(const std::vector<int16_t>& samples);

}  // namespace ql::local
