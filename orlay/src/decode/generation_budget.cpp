#include "decode/generation_budget.h"

#include <cstddef>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

namespace {

// The largest value as a scan from values[0] keeps it: a later value
// replaces the running one only when greater, so NaNs after the first are
// passed over and a NaN first stays.
float running_max(const float* values, int64_t n) {
  int64_t i = 0;
  float best = values[0];
#if defined(__SSE2__)
  // Four vectors of running maxima; max_ps(v, m) keeps m unless v > m, as
  // the scalar scan does.
  constexpr int64_t kLanes = 16;
  if (n >= kLanes) {
    __m128 m0 = _mm_set1_ps(best), m1 = m0, m2 = m0, m3 = m0;
    for (; i + kLanes <= n; i += kLanes) {
      m0 = _mm_max_ps(_mm_loadu_ps(values + i), m0);
      m1 = _mm_max_ps(_mm_loadu_ps(values + i + 4), m1);
      m2 = _mm_max_ps(_mm_loadu_ps(values + i + 8), m2);
      m3 = _mm_max_ps(_mm_loadu_ps(values + i + 12), m3);
    }
    alignas(16) float lanes[kLanes];
    _mm_store_ps(lanes, m0);
    _mm_store_ps(lanes + 4, m1);
    _mm_store_ps(lanes + 8, m2);
    _mm_store_ps(lanes + 12, m3);
    for (const float v : lanes) best = v > best ? v : best;
  }
#endif
  for (; i < n; ++i) best = values[i] > best ? values[i] : best;
  return best;
}

}  // namespace

int32_t argmax_first(const float* values, int64_t n) {
  if (values == nullptr || n < 2) return 0;
  // The first index holding the largest value, found in two passes: the
  // running maximum, then the first value equal to it (a NaN first is
  // equal to nothing and gives 0, as the one-pass scan).
  const float best = running_max(values, n);
  int64_t i = 0;
#if defined(__SSE2__)
  // Sixteen values compared at a time; the first block holding an equal one
  // is searched value by value below.
  const __m128 b = _mm_set1_ps(best);
  for (; i + 16 <= n; i += 16) {
    const __m128 e0 = _mm_cmpeq_ps(_mm_loadu_ps(values + i), b);
    const __m128 e1 = _mm_cmpeq_ps(_mm_loadu_ps(values + i + 4), b);
    const __m128 e2 = _mm_cmpeq_ps(_mm_loadu_ps(values + i + 8), b);
    const __m128 e3 = _mm_cmpeq_ps(_mm_loadu_ps(values + i + 12), b);
    if (_mm_movemask_ps(_mm_or_ps(_mm_or_ps(e0, e1), _mm_or_ps(e2, e3))) != 0) break;
  }
#endif
  for (; i < n; ++i) {
    if (values[i] == best) return static_cast<int32_t>(i);
  }
  return 0;
}

int32_t argmax_f32(const std::vector<float>& values) {
  return argmax_first(values.data(), static_cast<int64_t>(values.size()));
}

}  // namespace orlay
