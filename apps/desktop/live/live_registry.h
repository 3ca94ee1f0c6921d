#pragma once
// The live-stream manager's side of the registry it shares with the
// dictation pipeline: the audio route of each streamed capture, the live
// session the pipeline takes when the recording stops, and the captures the
// pipeline already finished without a live session. The record itself is
// the pipeline's, under its one lock, which is held only for map and queue
// changes.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "app/app_state.h"
#include "pipeline/live_registry.h"

namespace quillora::live {

using local::LocalError;
using local::LocalTier;
using pipeline::LiveCancel;
using pipeline::LiveFailReason;
using pipeline::LiveFailure;
using pipeline::LiveOutcome;
using pipeline::LiveSession;
using pipeline::StreamAudio;
using StreamChunk = pipeline::stream_audio::Chunk;
using StreamGap = pipeline::stream_audio::Gap;
using StreamEnd = pipeline::stream_audio::End;

class LiveRegistry {
 public:
  using Shared = app::Locked<pipeline::LiveRegistry>;

  // A record of its own (tests), or the pipeline's.
  LiveRegistry() : shared_(std::make_shared<Shared>()) {}
  explicit LiveRegistry(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  // The pipeline's step when a recording stops (see pipeline::take_live_session).
  std::optional<LiveSession> take_session(uint64_t capture_id);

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
  std::shared_ptr<Shared> shared_;
};

}  // namespace quillora::live
