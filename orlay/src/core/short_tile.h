// The register tile of the short-contraction products: R rows of sums, 64
// outputs each, added one contracted value at a time from a k-major panel.
// Shared by the short product and host attention, in an AVX-512 form and an
// AVX2 form giving the same bits.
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

// The first n lanes of c (none for n <= 0, all from 8) stored at to: whole
// vectors plainly, as a masked store costs several plain ones.
__attribute__((target("avx2"))) inline void store8(float* to, int64_t n, __m256 c) {
  if (n >= 8) {
    _mm256_storeu_ps(to, c);
  } else if (n > 0) {
    _mm256_maskstore_ps(to, first_lanes8(n), c);
  }
}

// The AVX2 form's strip: the same sums in the same order as tile<R>, for V
// vectors of 8 outputs (R V accumulators of 16 registers): y[r][0..width)
// for width at most 8 V, panel rows 32-byte aligned with 8 V values readable.
template <int R, int V>
__attribute__((target("avx2,fma"))) inline void strip8(const float* panel, int64_t ld, const float* x, int64_t ldx,
                                                       float* y, int64_t ldy, int64_t k, int64_t width) {
  static_assert(V >= 1 && V <= 3 && R * V <= 12, "accumulators within 12 registers");
  __m256 c0[R], c1[R], c2[R];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
    c0[r] = _mm256_setzero_ps();
    c1[r] = _mm256_setzero_ps();
    c2[r] = _mm256_setzero_ps();
  }
  for (int64_t l = 0; l < k; ++l) {
    const float* row = panel + l * ld;
    const __m256 a0 = _mm256_load_ps(row);
    const __m256 a1 = V > 1 ? _mm256_load_ps(row + 8) : a0;
    const __m256 a2 = V > 2 ? _mm256_load_ps(row + 16) : a0;
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      const __m256 s = _mm256_broadcast_ss(x + r * ldx + l);
      c0[r] = _mm256_fmadd_ps(a0, s, c0[r]);
      if constexpr (V > 1) c1[r] = _mm256_fmadd_ps(a1, s, c1[r]);
      if constexpr (V > 2) c2[r] = _mm256_fmadd_ps(a2, s, c2[r]);
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
    store8(y + r * ldy, width, c0[r]);
    if constexpr (V > 1) store8(y + r * ldy + 8, width - 8, c1[r]);
    if constexpr (V > 2) store8(y + r * ldy + 16, width - 16, c2[r]);
  }
}

// tile<R> in the AVX2 form: strips of 24 outputs (4 x 3 accumulators, the
// most that leave registers for the panel and x) across the width, the
// last of as many vectors as it needs (none past the width: reads stay
// within the panel's 64 values).
template <int R>
__attribute__((target("avx2,fma"))) inline void tile8(const float* panel, int64_t ld, const float* x, int64_t ldx,
                                                      float* y, int64_t ldy, int64_t k, int64_t width) {
  constexpr int64_t kStrip = 24;
  for (int64_t col = 0; col < width; col += kStrip) {
    const int64_t w = std::min(kStrip, width - col);
    if (w > 16) {
      strip8<R, 3>(panel + col, ld, x, ldx, y + col, ldy, k, w);
    } else if (w > 8) {
      strip8<R, 2>(panel + col, ld, x, ldx, y + col, ldy, k, w);
    } else {
      strip8<R, 1>(panel + col, ld, x, ldx, y + col, ldy, k, w);
    }
  }
}

// tile_rows in the AVX2 form.
__attribute__((target("avx2,fma"))) inline void tile_rows8(int64_t rows, const float* panel, int64_t ld,
                                                           const float* x, int64_t ldx, float* y, int64_t ldy,
                                                           int64_t k, int64_t width) {
  switch (rows) {
    case 4: tile8<4>(panel, ld, x, ldx, y, ldy, k, width); break;
    case 3: tile8<3>(panel, ld, x, ldx, y, ldy, k, width); break;
    case 2: tile8<2>(panel, ld, x, ldx, y, ldy, k, width); break;
    case 1: tile8<1>(panel, ld, x, ldx, y, ldy, k, width); break;
    default: break;
  }
}

}  // namespace orlay::short_tile

#endif
