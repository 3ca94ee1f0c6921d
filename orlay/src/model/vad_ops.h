// The voice-activity role: its session base and the operation table a
// voice-activity family offers through its descriptor.
#pragma once

#include <cstdint>

#include "orlay/orlay.h"
#include "session/vad_session.h"

namespace orlay {

struct VadOps {
  // Samples per frame the model scores.
  int32_t (*frame_samples)(const orlay_model* model);
  // A new, empty session; the caller sets its model and thread count, then
  // resets it before the first process.
  orlay_vad_session* (*session_new)(const orlay_model* model, const orlay_session_params* params);
  // Starts a new stream: the recurrent state and the carried context are zeroed.
  void (*reset)(orlay_vad_session* session);
  // Scores n_frames consecutive frames (n_frames x frame_samples samples) into
  // probs, continuing the stream.
  orlay_status (*process)(orlay_vad_session* session, const float* pcm, int32_t n_frames, float* probs);
};

}  // namespace orlay
