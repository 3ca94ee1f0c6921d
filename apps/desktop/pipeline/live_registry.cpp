/*
 * Names live-stream failure reasons and hands a stopped capture's session from the shared registry
 * to the caller. A capture without a session is noted instead, in a list that forgets its oldest
 * entry beyond eight.
 */
#include "pipeline/live_registry.h"

namespace quillora::pipeline {

std::string_view live_fail_reason_text(LiveFailReason reason) {
  switch (reason) {
    case LiveFailReason::begin: return "begin";
    case LiveFailReason::stream: return "stream";
    case LiveFailReason::gap: return "gap";
    case LiveFailReason::abandoned: return "abandoned";
    case LiveFailReason::cancelled: return "cancelled";
    case LiveFailReason::timeout: return "timeout";
  }
  return "stream";
}

std::optional<LiveSession> take_live_session(LiveRegistry& registry, uint64_t capture_id) {
  auto it = registry.live_sessions.find(capture_id);
  if (it != registry.live_sessions.end()) {
    // Moved out before the erase, which would otherwise destroy the session and close its
    // channels.
    LiveSession session = std::move(it->second);
    registry.live_sessions.erase(it);
    return session;
  }
  registry.no_live_captures.push_back(capture_id);
  while (registry.no_live_captures.size() > kNoLiveCapturesKept) registry.no_live_captures.pop_front();
  return std::nullopt;
}

}  // namespace quillora::pipeline
