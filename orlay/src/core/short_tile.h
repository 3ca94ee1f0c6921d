// The register tile of the short-contraction products: R rows of sums, 64
// outputs each, added one contracted value at a time from a k-major panel.
// Shared by the short product and host attention.
#pragma once

#include <algorithm>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>

namespace orlay::short_tile {

// Outputs of a row per tile: four vectors of 16.
inline constexpr int64_t kWidth = 64;

// The first n lanes of 16 (none for n <= 0, all from 16).
inline __mmask16 first_lanes(int64_t n) {
  return n >= 16 ? static_cast<__mmask16>(0xffff) : static_cast<__mmask16>((1u << std::max<int64_t>(n, 0)) - 1u);
}

// The first n lanes of 8 as a mask for _mm256_maskload_ps and
// _mm256_maskstore_ps (none for n <= 0, all from 8).
__attribute__((target("avx2"))) inline __m256i first_lanes8(int64_t n) {
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(std::clamp<int64_t>(n, 0, 8))), lane);
}

// y[r][0..width) = sum over l < k, in order from zero, of x[r][l] panel[l][0..64)
// for r < R: panel rows of stride ld (64-byte aligned, 64 values readable),
// x rows of stride ldx, y rows of stride ldy; width at most kWidth. One
// array of sums per vector: GCC keeps a two-dimensional one in memory.
template <int R>
__attribute__((target("avx512f,fma"))) inline void tile(const float* panel, int64_t ld, const float* x, int64_t ldx,
                                                        float* y, int64_t ldy, int64_t k, int64_t width) {
  __m512 c0[R], c1[R], c2[R], c3[R];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
    c0[r] = _mm512_setzero_ps();
    c1[r] = _mm512_setzero_ps();
    c2[r] = _mm512_setzero_ps();
    c3[r] = _mm512_setzero_ps();
  }
  for (int64_t l = 0; l < k; ++l) {
    const float* row = panel + l * ld;
    const __m512 a0 = _mm512_load_ps(row);
    const __m512 a1 = _mm512_load_ps(row + 16);
    const __m512 a2 = _mm512_load_ps(row + 32);
    const __m512 a3 = _mm512_load_ps(row + 48);
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      const __m512 s = _mm512_set1_ps(x[r * ldx + l]);
      c0[r] = _mm512_fmadd_ps(a0, s, c0[r]);
      c1[r] = _mm512_fmadd_ps(a1, s, c1[r]);
      c2[r] = _mm512_fmadd_ps(a2, s, c2[r]);
      c3[r] = _mm512_fmadd_ps(a3, s, c3[r]);
    }
  }
  const __mmask16 m0 = first_lanes(width), m1 = first_lanes(width - 16), m2 = first_lanes(width - 32),
                  m3 = first_lanes(width - 48);
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
    _mm512_mask_storeu_ps(y + r * ldy, m0, c0[r]);
    _mm512_mask_storeu_ps(y + r * ldy + 16, m1, c1[r]);
    _mm512_mask_storeu_ps(y + r * ldy + 32, m2, c2[r]);
    _mm512_mask_storeu_ps(y + r * ldy + 48, m3, c3[r]);
  }
}

// `rows` (at most 4) rows of x through tile<rows>.
__attribute__((target("avx512f,fma"))) inline void tile_rows(int64_t rows, const float* panel, int64_t ld,
                                                             const float* x, int64_t ldx, float* y, int64_t ldy,
                                                             int64_t k, int64_t width) {
  switch (rows) {
    case 4: tile<4>(panel, ld, x, ldx, y, ldy, k, width); break;
    case 3: tile<3>(panel, ld, x, ldx, y, ldy, k, width); break;
    case 2: tile<2>(panel, ld, x, ldx, y, ldy, k, width); break;
    case 1: tile<1>(panel, ld, x, ldx, y, ldy, k, width); break;
    default: break;
  }
}

}  // namespace orlay::short_tile

#endif
