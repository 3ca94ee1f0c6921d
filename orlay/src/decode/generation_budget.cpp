#include "decode/generation_budget.h"

#include <cstddef>
#include <limits>

namespace orlay {

int32_t generation_budget(int64_t n_frames, double frame_ms) {
  if (n_frames <= 0) return 0;
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  if (!(frame_ms > 0.0)) return n_frames >= kMax ? kMax : static_cast<int32_t>(n_frames);
  const double x = static_cast<double>(n_frames) * frame_ms / 1000.0 * 12.0;
  if (x <= 0.0) return 0;
  if (x >= static_cast<double>(kMax)) return kMax;
  return static_cast<int32_t>(x);
}

int32_t argmax_first(const float* values, int64_t n) {
  if (values == nullptr || n < 2) return 0;
  int64_t best = 0;
  for (int64_t i = 1; i < n; ++i) {
    if (values[i] > values[best]) best = i;
  }
  return static_cast<int32_t>(best);
}

int32_t argmax_f32(const std::vector<float>& values) {
  return argmax_first(values.data(), static_cast<int64_t>(values.size()));
}

}  // namespace orlay
