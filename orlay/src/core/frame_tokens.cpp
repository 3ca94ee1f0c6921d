/*
 * Turns decoded token ids and their frame numbers into a session's text and timed tokens.
 */
#include "core/frame_tokens.h"

#include <utility>

namespace orlay {

void set_frame_token_result(orlay_session& session, const Tokenizer& tok, const std::vector<int32_t>& ids,
                            const std::vector<int32_t>& frames, int64_t frame_ms) {
  session.raw_text = tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
  session.text = session.raw_text;
  if (!session.text.empty() && session.text[0] == ' ') session.text.erase(0, 1);
  session.has_result = 1;
  session.timestamps = ORLAY_TIMESTAMPS_TOKEN;
  session.tokens.clear();
  session.words.clear();
  session.segments.clear();
  // The shorter list ends the loop: an id without a frame still counts in the text but gets no
  // token entry.
  for (size_t i = 0; i < ids.size() && i < frames.size(); ++i) {
    TokenEntry entry;
    entry.id = static_cast<uint32_t>(ids[i]);
    entry.text = tok.id_to_piece(ids[i]);
    // With 80 ms frames, frame 5 covers 400 to 480 ms.
    entry.t0_ms = int64_t{frames[i]} * frame_ms;
    entry.t1_ms = entry.t0_ms + frame_ms;
    session.tokens.push_back(std::move(entry));
  }
}

}  // namespace orlay
