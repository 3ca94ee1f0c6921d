// The diarization role: the operation table a diarization family offers
// through its descriptor.
#pragma once

#include <cstdint>

#include "orlay/orlay.h"
#include "session/diarize_session.h"

namespace orlay {

namespace sortformer {
struct DiarizeResult;
}

struct DiarizeOps {
  // Speakers the model tells apart.
  int32_t (*max_speakers)(const orlay_model* model);
  // A new, empty session; the caller sets its model and thread count.
  orlay_diarize_session* (*session_new)(const orlay_model* model, const orlay_session_params* params);
  // 0, or the status a run with these parameters would refuse with.
  orlay_status (*validate_params)(const orlay_diarize_params* params);
  // Speaker probabilities per output frame of the samples.
  orlay_status (*run)(orlay_diarize_session* session, const float* pcm, int32_t n_samples,
                      const orlay_diarize_params* params, sortformer::DiarizeResult& out);
};

}  // namespace orlay
