#include "live/live_registry.h"

#include <algorithm>

namespace quillora::live {

std::string_view live_fail_reason_text(LiveFailReason reason) {
  switch (reason) {
    case LiveFailReason::Begin: return "begin";
    case LiveFailReason::Stream: return "stream";
    case LiveFailReason::Gap: return "gap";
    case LiveFailReason::Abandoned: return "abandoned";
    case LiveFailReason::Cancelled: return "cancelled";
    case LiveFailReason::Timeout: return "timeout";
  }
  return "stream";
}

std::optional<LiveSession> LiveRegistry::take_session(uint64_t capture_id) {
  std::lock_guard lock(mutex_);
  if (auto it = sessions_.find(capture_id); it != sessions_.end()) {
    LiveSession session = std::move(it->second);
    sessions_.erase(it);
    return session;
  }
  no_live_.push_back(capture_id);
  while (no_live_.size() > kMaxNoLiveCaptures) no_live_.pop_front();
  return std::nullopt;
}

void LiveRegistry::drop_routes_before(uint64_t capture_id) {
  std::vector<ql::rt::Sender<StreamAudio>> dropped;  // closed after the lock
  {
    std::lock_guard lock(mutex_);
    for (auto it = routes_.begin(); it != routes_.end() && it->first < capture_id;) {
      dropped.push_back(std::move(it->second));
      it = routes_.erase(it);
    }
  }
}

bool LiveRegistry::add_stream(uint64_t capture_id, ql::rt::Sender<StreamAudio> route, LiveSession session) {
  std::vector<LiveSession> trimmed;  // their cancel channels close after the lock
  {
    std::lock_guard lock(mutex_);
    if (std::find(no_live_.begin(), no_live_.end(), capture_id) != no_live_.end()) return false;
    routes_.insert_or_assign(capture_id, std::move(route));
    sessions_.insert_or_assign(capture_id, std::move(session));
    while (sessions_.size() > kMaxLiveSessions) {
      trimmed.push_back(std::move(sessions_.begin()->second));
      sessions_.erase(sessions_.begin());
    }
  }
  return true;
}

void LiveRegistry::send_audio(uint64_t capture_id, StreamAudio audio) {
  std::optional<ql::rt::Sender<StreamAudio>> route;
  {
    std::lock_guard lock(mutex_);
    if (auto it = routes_.find(capture_id); it != routes_.end()) route = it->second;
  }
  if (route) route->try_send(std::move(audio));
}

void LiveRegistry::drop_all_routes() {
  std::map<uint64_t, ql::rt::Sender<StreamAudio>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(routes_);
  }
}

size_t LiveRegistry::session_count() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

std::vector<uint64_t> LiveRegistry::session_captures() const {
  std::lock_guard lock(mutex_);
  std::vector<uint64_t> out;
  for (const auto& [id, _] : sessions_) out.push_back(id);
  return out;
}

}  // namespace quillora::live
