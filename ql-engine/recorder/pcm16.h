#pragma once
// f32 → signed 16-bit conversion shared by the take file and the live tap.

#include <cmath>
#include <cstdint>

namespace ql::engine {

// NaN → 0; otherwise clamp to [-1, 1], scale by 32767 and round half away
// from zero (so -32768 never occurs).
inline int16_t pcm16_from_f32(float x) {
  if (std::isnan(x)) return 0;
  const float c = x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
  const float r = std::round(c * 32767.0f);
  return static_cast<int16_t>(r < -32768.0f ? -32768.0f : (r > 32767.0f ? 32767.0f : r));
}

}  // namespace ql::engine
