// Output-token budget of an autoregressive decoder, and the argmax helper.
#pragma once

#include <cstdint>
#include <vector>

namespace orlay {

// 12 tokens per second of encoded audio: n_frames frames of frame_ms each.
// n_frames <= 0 gives 0; frame_ms <= 0 (or NaN) gives n_frames; saturates at
// the 32-bit maximum.
int32_t generation_budget(int64_t n_frames, double frame_ms);

// Index of the first largest of n values (a later value must be strictly
// greater to win); 0 for fewer than two values.
int32_t argmax_first(const float* values, int64_t n);

// The same over a vector.
int32_t argmax_f32(const std::vector<float>& values);

}  // namespace orlay
