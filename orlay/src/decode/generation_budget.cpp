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

int32_t argmax_f32(const std::vector<float>& values) {
  int32_t best = 0;
  for (size_t i = 1; i < values.size(); ++i) {
    if (values[i] > values[static_cast<size_t>(best)]) best = static_cast<int32_t>(i);
  }
  return best;
}

}  // namespace orlay
