#pragma once
// The live-stream bookkeeping shared by the manager "ql-live", its stream
// threads and the dictation pipeline: the audio route of each streamed
// capture, the live session the pipeline takes when the recording stops,
// and the captures the pipeline already finished without a live session.
// One lock guards all three and is held only for map and queue changes.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "local/local_tiers.h"
#include "local/sidecar_client.h"
#include "runtime/channel.h"

namespace quillora::live {

using local::LocalError;
using local::LocalTier;

inline constexpr size_t kMaxLiveSessions = 4;
inline constexpr size_t kMaxNoLiveCaptures = 8;

enum class LiveFailReason : uint8_t { Begin, Stream, Gap, Abandoned, Cancelled, Timeout };
std::string_view live_fail_reason_text(LiveFailReason reason);  // "begin", "stream", ...

struct LiveFailure {
  LiveFailReason reason = LiveFailReason::Stream;
  std::optional<LocalError> code;  // for begin and stream only
};
// One per stream: the service's final result, or why there is none.
using LiveOutcome = std::variant<sidecar::StreamFinal, LiveFailure>;

// What the stream thread gets from the manager.
struct StreamChunk {
  std::vector<int16_t> samples;
};
struct StreamGap {};
struct StreamEnd {};
using StreamAudio = std::variant<StreamChunk, StreamGap, StreamEnd>;

// The pipeline's handle on one streamed take. Dropping it closes the cancel
// channel (the stream ends as cancelled) and lets go of the outcome.
struct LiveSession {
  ql::rt::Sender<bool> cancel;  // capacity 1; a message or closing cancels
  ql::rt::Receiver<LiveOutcome> outcome;  // capacity 1
  std::string take_id;
  std::optional<std::string> language;
  LocalTier tier = LocalTier::English;
};

class LiveRegistry {
 public:
  // The pipeline, when a recording stops: the capture's session, taken out;
  // none (and the capture remembered as having none, at most 8 kept) when
  // there is no session.
  std::optional<LiveSession> take_session(uint64_t capture_id);

  // The manager's side.
  // Drops the routes of captures before this one (closing them).
  void drop_routes_before(uint64_t capture_id);
  // Adds the route and the session unless the pipeline already finished the
  // capture (false, nothing kept); keeps the four newest sessions.
  bool add_stream(uint64_t capture_id, ql::rt::Sender<StreamAudio> route, LiveSession session);
  // Offers audio on the capture's route; dropped without a route.
  void send_audio(uint64_t capture_id, StreamAudio audio);
  // Closes every route (the tap is gone).
  void drop_all_routes();

  // Stream threads running now; each counts itself in and out.
  std::atomic<uint32_t> running_streams{0};

  size_t session_count() const;
  std::vector<uint64_t> session_captures() const;

 private:
  mutable std::mutex mutex_;
  std::deque<uint64_t> no_live_;
  std::map<uint64_t, ql::rt::Sender<StreamAudio>> routes_;
  std::map<uint64_t, LiveSession> sessions_;
};

}  // namespace quillora::live
