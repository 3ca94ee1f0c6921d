#pragma once
// The registry shared by the live-stream manager and the pipeline: the
// session of each take that streams while it is recorded, the audio route of
// each streamed capture, and the captures that ended without a session.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "local/sidecar_client.h"
#include "runtime/channel.h"

namespace quillora::pipeline {

enum class LiveFailReason : uint8_t { begin, stream, gap, abandoned, cancelled, timeout };
std::string_view live_fail_reason_text(LiveFailReason reason);  // "begin" … "timeout"

struct LiveFailure {
  LiveFailReason reason = LiveFailReason::stream;
  std::optional<local::LocalError> code;
};

// The one value a stream sends on its outcome channel.
using LiveOutcome = std::variant<sidecar::StreamFinal, LiveFailure>;

// The manager's audio for one stream.
namespace stream_audio {
struct Chunk {
  std::vector<int16_t> samples;
};
struct Gap {};
struct End {};
}  // namespace stream_audio
using StreamAudio = std::variant<stream_audio::Chunk, stream_audio::Gap, stream_audio::End>;

struct LiveCancel {};

// A take's live stream as the pipeline holds it. Dropping it closes the
// cancel channel (the stream ends as cancelled) and the outcome channel.
struct LiveSession {
  ql::rt::Sender<LiveCancel> cancel;        // capacity 1
  ql::rt::Receiver<LiveOutcome> outcome;    // capacity 1
  std::string take_id;
  std::optional<std::string> language;      // none: auto
  local::LocalTier tier = local::LocalTier::English;
};

inline constexpr size_t kNoLiveCapturesKept = 8;
inline constexpr size_t kLiveSessionsKept = 4;

struct LiveRegistry {
  std::deque<uint64_t> no_live_captures;  // oldest first, at most 8
  std::map<uint64_t, ql::rt::Sender<StreamAudio>> audio_routes;
  std::map<uint64_t, LiveSession> live_sessions;  // at most 4
};

// The recording of capture_id stopped: its session taken out, or, when it has
// none, the capture noted as ended without one (so no stream starts for it).
std::optional<LiveSession> take_live_session(LiveRegistry& registry, uint64_t capture_id);

}  // namespace quillora::pipeline
