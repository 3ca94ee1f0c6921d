// A session's result from greedily decoded token ids, each at the encoder
// frame it was emitted on: the text, and one token a frame long per id.
#pragma once

#include <cstdint>
#include <vector>

#include "session/recognition_session.h"
#include "tokenizer/tokenizer.h"

namespace orlay {

// Replaces the session's result: the decoded text (its leading space
// dropped; the raw text keeps it), token timestamps with token i at
// [frames[i], frames[i] + 1) x `frame_ms`, and no words or segments.
void set_frame_token_result(orlay_session& session, const Tokenizer& tok, const std::vector<int32_t>& ids,
                            const std::vector<int32_t>& frames, int64_t frame_ms);

}  // namespace orlay
