/*
 * Runs each operation as a short lambda on the shared record through with(), so related changes to
 * routes and sessions happen in one step. Routes and trimmed sessions leave the maps by moving
 * into locals declared outside the lambda, which are destroyed once the lock is released.
 */
#include "live/live_registry.h"

#include <algorithm>
#include <map>

namespace quillora::live {

std::optional<LiveSession> LiveRegistry::take_session(uint64_t capture_id) {
  return shared_->with([&](pipeline::LiveRegistry& r) { return pipeline::take_live_session(r, capture_id); });
}

void LiveRegistry::drop_routes_before(uint64_t capture_id) {
  std::vector<ql::rt::Sender<StreamAudio>> dropped;  // closed after the lock
  shared_->with([&](pipeline::LiveRegistry& r) {
    // The map is ordered by capture id, so the loop can stop at the first id that is not older:
    // with routes 3, 5 and 8 and capture_id 5, only 3 goes.
    for (auto it = r.audio_routes.begin(); it != r.audio_routes.end() && it->first < capture_id;) {
      dropped.push_back(std::move(it->second));
      it = r.audio_routes.erase(it);
    }
  });
}

bool LiveRegistry::add_stream(uint64_t capture_id, ql::rt::Sender<StreamAudio> route, LiveSession session) {
  std::vector<LiveSession> trimmed;  // their cancel channels close after the lock
  return shared_->with([&](pipeline::LiveRegistry& r) {
    const auto& no_live = r.no_live_captures;
    // Checked under the same lock as the inserts, so the pipeline cannot finish the capture in
    // between.
    if (std::find(no_live.begin(), no_live.end(), capture_id) != no_live.end()) return false;
    r.audio_routes.insert_or_assign(capture_id, std::move(route));
    r.live_sessions.insert_or_assign(capture_id, std::move(session));
    while (r.live_sessions.size() > pipeline::kLiveSessionsKept) {
      trimmed.push_back(std::move(r.live_sessions.begin()->second));
      r.live_sessions.erase(r.live_sessions.begin());
    }
    return true;
  });
}

void LiveRegistry::send_audio(uint64_t capture_id, StreamAudio audio) {
  // Copies the sender out, so the send itself runs without the lock.
  const auto route = shared_->with([&](pipeline::LiveRegistry& r) -> std::optional<ql::rt::Sender<StreamAudio>> {
    if (auto it = r.audio_routes.find(capture_id); it != r.audio_routes.end()) return it->second;
    return std::nullopt;
  });
  if (route) route->try_send(std::move(audio));
}

void LiveRegistry::drop_all_routes() {
  std::map<uint64_t, ql::rt::Sender<StreamAudio>> dropped;
  shared_->with([&](pipeline::LiveRegistry& r) { dropped.swap(r.audio_routes); });
}

size_t LiveRegistry::session_count() const {
  return shared_->with([](const pipeline::LiveRegistry& r) { return r.live_sessions.size(); });
}

std::vector<uint64_t> LiveRegistry::session_captures() const {
  return shared_->with([](const pipeline::LiveRegistry& r) {
    std::vector<uint64_t> out;
    for (const auto& [id, _] : r.live_sessions) out.push_back(id);
    return out;
  });
}

}  // namespace quillora::live
