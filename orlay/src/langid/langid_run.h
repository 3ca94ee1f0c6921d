// The language-identification run: allowed labels, the family's logits, and
// probabilities over the allowed labels sorted by probability.
#pragma once

#include <cstdint>

#include "orlay/orlay.h"

namespace orlay {

// Samples used at most (30 s at 16 kHz) and needed at least (0.5 s).
inline constexpr int32_t kLangidMaxSamples = 480000;
inline constexpr int32_t kLangidMinSamples = 8000;

// The body of orlay_langid_run, inside its boundary.
orlay_status langid_run_impl(orlay_langid_session* session, const float* samples, int32_t n_samples,
                             const orlay_langid_run_params* params);

}  // namespace orlay
