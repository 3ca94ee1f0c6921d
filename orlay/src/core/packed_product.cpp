// The packed product as one graph operation. A job is a block of 64 weight
// rows against a chunk of at most 24 panels of 12 columns; the threads claim
// runs of jobs, chunk-major (JobShare), so a run mostly shares a chunk. For
// each slice of the contracted size a thread lays out, in buffers of its own,
//   the chunk's columns as panels of 12: x[12p + j][k] at k * 12 + j, zeros
//   past column N (once for its run of jobs);
//   each block's rows widened to F32 as panels of 32: w[32q + i][k] at
//   k * 32 + i, zeros past row M;
// and 32 x 12 register blocks of sums pass over them (on AVX2 as four tiles
// of 16 x 6, the same sums). Every slice after the first adds to the sums
// stored by the one before, so each output is one k-ordered sum from zero.
#include "core/packed_product.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/activations.h"
#include "core/job_share.h"
#include "core/short_tile.h"
#include "core/target_region.h"

namespace orlay {

namespace {

constexpr int64_t kRowPanel = 32;     // weight rows per panel: two vectors
constexpr int64_t kColumnPanel = 12;  // columns per panel: 24 sums in registers
constexpr int64_t kSlice = 512;       // contracted values per pass over a block
constexpr int64_t kBlockRows = 2;     // weight panels per job
constexpr int64_t kBlockColumns = 24; // column panels per job, at most (288 columns)
constexpr int64_t kAlign = 16;        // values: panels start on 64 bytes

// `data` rounded up to 64 bytes (buffers carry kAlign values of room).
float* aligned(void* data) {
  const auto at = reinterpret_cast<uintptr_t>(data);
  return reinterpret_cast<float*>((at + 63u) & ~static_cast<uintptr_t>(63u));
}

#if QL_TEST_SEAMS
bool refuse_buffers = false;
#endif

constexpr int64_t kRowBuffer = kBlockRows * kRowPanel * kSlice;
constexpr int64_t kColumnBuffer = kBlockColumns * kColumnPanel * kSlice;

// This thread's buffers (rows, then columns), made on its first product;
// null where memory ran out: the product then reads the operands as stored,
// slower but the same sums.
[[maybe_unused]] float* thread_buffers() {
#if QL_TEST_SEAMS
  if (refuse_buffers) return nullptr;
#endif
  static thread_local std::unique_ptr<float[]> buffer(new (std::nothrow) float[kRowBuffer + kColumnBuffer + kAlign]);
  return buffer != nullptr ? aligned(buffer.get()) : nullptr;
}

#if defined(__x86_64__)
// Shared by the AVX-512 and AVX2 forms: built for FMA alone, which both hold.

// Column `col` of x (ne1 * ne2 * ne3 columns).
__attribute__((target("fma"))) const float* column(const ggml_tensor* x, int64_t col) {
  const int64_t i1 = col % x->ne[1];
  const int64_t i2 = (col / x->ne[1]) % x->ne[2];
  const int64_t i3 = col / (x->ne[1] * x->ne[2]);
  return reinterpret_cast<const float*>(static_cast<const char*>(x->data) + i1 * x->nb[1] + i2 * x->nb[2] +
                                        i3 * x->nb[3]);
}

// Outputs [row0, row0 + rows) x [col0, col1) without buffers: each sum from
// the operands as stored, in the same order, so the same bits.
__attribute__((target("fma"))) void block_unpacked(const ggml_tensor* w, int64_t row0, int64_t rows,
                                                   const ggml_tensor* x, int64_t col0, int64_t col1, int64_t l0,
                                                   int64_t depth, float* y, int64_t ldy, const float* bias) {
  for (int64_t col = col0; col < col1; ++col) {
    const float* xs = column(x, col) + l0;
    for (int64_t i = row0; i < row0 + rows; ++i) {
      const char* at = static_cast<const char*>(w->data) + i * w->nb[1];
      float sum = l0 == 0 ? 0.0f : y[col * ldy + i];
      for (int64_t l = 0; l < depth; ++l) {
        const float v = w->type == GGML_TYPE_F32 ? reinterpret_cast<const float*>(at)[l0 + l]
                                                 : ggml_fp16_to_fp32(reinterpret_cast<const ggml_fp16_t*>(at)[l0 + l]);
        sum = std::fma(v, xs[l], sum);
      }
      y[col * ldy + i] = bias != nullptr ? sum + bias[i] : sum;
    }
  }
}

// This thread's share of the jobs of dst = w x (+ bias), through one form's
// packing and register blocks. Inlined into each form's operation, so it is
// built for that form's instructions.
template <auto pack_rows, auto pack_columns, auto block>
[[gnu::always_inline]] inline void run_jobs(ggml_tensor* dst, int ith, int nth) {
  const ggml_tensor* w = dst->src[0];
  const ggml_tensor* x = dst->src[1];
  const auto* bias = dst->src[2] != nullptr ? static_cast<const float*>(dst->src[2]->data) : nullptr;
  const int64_t m = dst->ne[0];
  const int64_t n = ggml_nelements(dst) / m;
  const int64_t k = w->ne[0];
  const int64_t row_panels = (m + kRowPanel - 1) / kRowPanel;
  const int64_t col_panels = (n + kColumnPanel - 1) / kColumnPanel;
  auto* y = static_cast<float*>(dst->data);
  float* rows_buffer = thread_buffers();
  float* columns_buffer = rows_buffer != nullptr ? rows_buffer + kRowBuffer : nullptr;
  const int64_t chunks = (col_panels + kBlockColumns - 1) / kBlockColumns;
  const int64_t per_chunk = (col_panels + chunks - 1) / chunks;
  const int64_t blocks = (row_panels + kBlockRows - 1) / kBlockRows;
  JobShare share(dst, chunks * blocks, ith, nth);
  int64_t laid_chunk = -1;  // the chunk in the column buffer, when one slice holds k
  for (int64_t first = 0, last = 0; share.claim(first, last);) {
    for (int64_t run = first; run < last;) {
      // The claimed jobs in one chunk: [run, run_end).
      const int64_t chunk = run / blocks;
      const int64_t run_end = std::min(last, (chunk + 1) * blocks);
      const int64_t p0 = chunk * per_chunk;
      const int64_t p1 = std::min(col_panels, p0 + per_chunk);
      for (int64_t l = 0; l < k; l += kSlice) {
        const int64_t depth = std::min(kSlice, k - l);
        const float* slice_bias = l + depth == k ? bias : nullptr;
        if (columns_buffer != nullptr && (depth < k || chunk != laid_chunk)) {
          pack_columns(x, p0, p1, l, depth, columns_buffer);
          laid_chunk = depth < k ? -1 : chunk;
        }
        for (int64_t job = run; job < run_end; ++job) {
          const int64_t row0 = (job % blocks) * kBlockRows * kRowPanel;
          const int64_t rows = std::min(kBlockRows * kRowPanel, m - row0);
          if (rows_buffer == nullptr) {
            block_unpacked(w, row0, rows, x, p0 * kColumnPanel, std::min(n, p1 * kColumnPanel), l, depth, y, m,
                           slice_bias);
            continue;
          }
          pack_rows(w, row0, rows, l, depth, rows_buffer);
          for (int64_t q = 0; q * kRowPanel < rows; ++q) {
            const int64_t panel_rows = std::min(kRowPanel, rows - q * kRowPanel);
            for (int64_t p = p0; p < p1; ++p) {
              const int64_t cols = std::min(kColumnPanel, n - p * kColumnPanel);
              block(rows_buffer + q * depth * kRowPanel, columns_buffer + (p - p0) * depth * kColumnPanel, depth,
                    y + p * kColumnPanel * m + row0 + q * kRowPanel, m, l == 0, panel_rows, cols,
                    slice_bias != nullptr ? slice_bias + row0 + q * kRowPanel : nullptr);
            }
          }
        }
      }
      run = run_end;
    }
  }
}

#endif

#if defined(__x86_64__)
QL_TARGET_BEGIN("avx512f,fma")
// GCC 12 takes the undefined pass-through vector inside its unpack and
// shuffle intrinsics for a read of an uninitialised value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// r[i][l] -> r[l][i] for a 16 x 16 block.
inline void transpose16(__m512 r[16]) {
  __m512 t[16];
  for (int i = 0; i < 8; ++i) {
    t[2 * i] = _mm512_unpacklo_ps(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm512_unpackhi_ps(r[2 * i], r[2 * i + 1]);
  }
  __m512 u[16];
  for (int i = 0; i < 4; ++i) {
    const __m512d a = _mm512_castps_pd(t[4 * i]);
    const __m512d b = _mm512_castps_pd(t[4 * i + 1]);
    const __m512d c = _mm512_castps_pd(t[4 * i + 2]);
    const __m512d d = _mm512_castps_pd(t[4 * i + 3]);
    u[4 * i] = _mm512_castpd_ps(_mm512_unpacklo_pd(a, c));
    u[4 * i + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(a, c));
    u[4 * i + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(b, d));
    u[4 * i + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(b, d));
  }
  for (int j = 0; j < 4; ++j) {
    const __m512 s0 = _mm512_shuffle_f32x4(u[j], u[4 + j], 0x44);
    const __m512 s1 = _mm512_shuffle_f32x4(u[j], u[4 + j], 0xee);
    const __m512 s2 = _mm512_shuffle_f32x4(u[8 + j], u[12 + j], 0x44);
    const __m512 s3 = _mm512_shuffle_f32x4(u[8 + j], u[12 + j], 0xee);
    r[j] = _mm512_shuffle_f32x4(s0, s2, 0x88);
    r[4 + j] = _mm512_shuffle_f32x4(s0, s2, 0xdd);
    r[8 + j] = _mm512_shuffle_f32x4(s1, s3, 0x88);
    r[12 + j] = _mm512_shuffle_f32x4(s1, s3, 0xdd);
  }
}

using short_tile::first_lanes;

// `count` (at most 16) values of a weight row from k, zeros after.
__m512 weight_values(const ggml_tensor* w, int64_t row, int64_t k, int64_t count) {
  const char* at = static_cast<const char*>(w->data) + row * w->nb[1];
  if (w->type == GGML_TYPE_F32) return _mm512_maskz_loadu_ps(first_lanes(count), reinterpret_cast<const float*>(at) + k);
  const auto* h = reinterpret_cast<const ggml_fp16_t*>(at) + k;
  if (count == 16) return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(h)));
  alignas(32) ggml_fp16_t part[16] = {};
  std::memcpy(part, h, static_cast<size_t>(count) * sizeof(ggml_fp16_t));
  return _mm512_cvtph_ps(_mm256_load_si256(reinterpret_cast<const __m256i*>(part)));
}

// Rows [row0, row0 + rows) of w, values [l0, l0 + depth), as panels of 32
// rows, k-major, into `panel` (rows rounded up to whole panels).
void pack_rows(const ggml_tensor* w, int64_t row0, int64_t rows, int64_t l0, int64_t depth, float* panel) {
  for (int64_t q = 0; q * kRowPanel < rows; ++q, panel += depth * kRowPanel) {
    for (int64_t half = 0; half < kRowPanel; half += 16) {
      const int64_t first = q * kRowPanel + half;
      const int64_t count_rows = std::clamp<int64_t>(rows - first, 0, 16);
      for (int64_t l = 0; l < depth; l += 16) {
        const int64_t count = std::min<int64_t>(16, depth - l);
        __m512 r[16];
        for (int64_t i = 0; i < 16; ++i) {
          r[i] = i < count_rows ? weight_values(w, row0 + first + i, l0 + l, count) : _mm512_setzero_ps();
        }
        transpose16(r);
        for (int64_t j = 0; j < count; ++j) _mm512_store_ps(panel + (l + j) * kRowPanel + half, r[j]);
      }
    }
  }
}

// Column panels [p0, p1) of x, values [l0, l0 + depth), into `panel`.
void pack_columns(const ggml_tensor* x, int64_t p0, int64_t p1, int64_t l0, int64_t depth, float* panel) {
  const int64_t n = x->ne[1] * x->ne[2] * x->ne[3];
  for (int64_t p = p0; p < p1; ++p, panel += depth * kColumnPanel) {
    const float* rows[kColumnPanel] = {};
    for (int64_t j = 0; j < kColumnPanel && p * kColumnPanel + j < n; ++j) rows[j] = column(x, p * kColumnPanel + j) + l0;
    for (int64_t l = 0; l < depth; l += 16) {
      const int64_t count = std::min<int64_t>(16, depth - l);
      const __mmask16 lanes = first_lanes(count);
      __m512 r[16];
      for (int64_t j = 0; j < 16; ++j) {
        r[j] = j < kColumnPanel && rows[j] != nullptr ? _mm512_maskz_loadu_ps(lanes, rows[j] + l) : _mm512_setzero_ps();
      }
      transpose16(r);
      for (int64_t j = 0; j < count; ++j) _mm512_mask_storeu_ps(panel + (l + j) * kColumnPanel, 0x0fff, r[j]);
    }
  }
}

// y[j][0..rows) (+)= sum over `depth` values of a[k][0..32) b[k][j], j < cols;
// then + bias[0..rows) where given (the last slice).
void block(const float* a, const float* b, int64_t depth, float* y, int64_t ldy, bool first, int64_t rows,
           int64_t cols, const float* bias) {
  const __mmask16 lo = first_lanes(rows);
  const __mmask16 hi = first_lanes(rows - 16);
  __m512 c0[kColumnPanel];
  __m512 c1[kColumnPanel];
#pragma GCC unroll 12
  for (int64_t j = 0; j < kColumnPanel; ++j) {
    if (first || j >= cols) {
      c0[j] = _mm512_setzero_ps();
      c1[j] = _mm512_setzero_ps();
    } else {
      c0[j] = _mm512_maskz_loadu_ps(lo, y + j * ldy);
      c1[j] = _mm512_maskz_loadu_ps(hi, y + j * ldy + 16);
    }
  }
  for (int64_t l = 0; l < depth; ++l) {
    const __m512 a0 = _mm512_load_ps(a + l * kRowPanel);
    const __m512 a1 = _mm512_load_ps(a + l * kRowPanel + 16);
#pragma GCC unroll 12
    for (int64_t j = 0; j < kColumnPanel; ++j) {
      const __m512 v = _mm512_set1_ps(b[l * kColumnPanel + j]);
      c0[j] = _mm512_fmadd_ps(a0, v, c0[j]);
      c1[j] = _mm512_fmadd_ps(a1, v, c1[j]);
    }
  }
  if (bias != nullptr) {
    const __m512 b0 = _mm512_maskz_loadu_ps(lo, bias);
    const __m512 b1 = _mm512_maskz_loadu_ps(hi, bias + 16);
#pragma GCC unroll 12
    for (int64_t j = 0; j < kColumnPanel; ++j) {
      c0[j] = _mm512_add_ps(c0[j], b0);
      c1[j] = _mm512_add_ps(c1[j], b1);
    }
  }
#pragma GCC unroll 12
  for (int64_t j = 0; j < kColumnPanel; ++j) {
    if (j >= cols) break;
    _mm512_mask_storeu_ps(y + j * ldy, lo, c0[j]);
    _mm512_mask_storeu_ps(y + j * ldy + 16, hi, c1[j]);
  }
}

void multiply(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
  run_jobs<pack_rows, pack_columns, block>(dst, ith, nth);
}

#pragma GCC diagnostic pop
QL_TARGET_END

// The AVX2 form: the same panels, slices and jobs, 8-lane vectors. A 32 x 12
// block is four tiles of 16 rows x 6 columns (12 sums, two row vectors and a
// broadcast in the 16 registers), each sum the same k-ordered fma chain as
// the AVX-512 block's, so the same bits.
QL_TARGET_BEGIN("avx2,fma,f16c")
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace avx2 {

constexpr int64_t kTileRows = 16;
constexpr int64_t kTileColumns = 6;

using short_tile::first_lanes8;

// r[i][l] -> r[l][i] for an 8 x 8 block.
inline void transpose8(__m256 r[8]) {
  __m256 t[8];
  for (int i = 0; i < 4; ++i) {
    t[2 * i] = _mm256_unpacklo_ps(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm256_unpackhi_ps(r[2 * i], r[2 * i + 1]);
  }
  __m256 u[8];
  for (int i = 0; i < 2; ++i) {
    u[4 * i] = _mm256_shuffle_ps(t[4 * i], t[4 * i + 2], 0x44);
    u[4 * i + 1] = _mm256_shuffle_ps(t[4 * i], t[4 * i + 2], 0xee);
    u[4 * i + 2] = _mm256_shuffle_ps(t[4 * i + 1], t[4 * i + 3], 0x44);
    u[4 * i + 3] = _mm256_shuffle_ps(t[4 * i + 1], t[4 * i + 3], 0xee);
  }
  for (int j = 0; j < 4; ++j) {
    r[j] = _mm256_permute2f128_ps(u[j], u[4 + j], 0x20);
    r[4 + j] = _mm256_permute2f128_ps(u[j], u[4 + j], 0x31);
  }
}

// `count` (at most 8) values of a weight row from k, zeros after.
__m256 weight_values(const ggml_tensor* w, int64_t row, int64_t k, int64_t count) {
  const char* at = static_cast<const char*>(w->data) + row * w->nb[1];
  if (w->type == GGML_TYPE_F32) {
    const float* f = reinterpret_cast<const float*>(at) + k;
    return count == 8 ? _mm256_loadu_ps(f) : _mm256_maskload_ps(f, first_lanes8(count));
  }
  const auto* h = reinterpret_cast<const ggml_fp16_t*>(at) + k;
  if (count == 8) return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)));
  alignas(16) ggml_fp16_t part[8] = {};
  std::memcpy(part, h, static_cast<size_t>(count) * sizeof(ggml_fp16_t));
  return _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(part)));
}

// pack_rows of the AVX-512 form: the same panels, eight rows at a time.
void pack_rows(const ggml_tensor* w, int64_t row0, int64_t rows, int64_t l0, int64_t depth, float* panel) {
  for (int64_t q = 0; q * kRowPanel < rows; ++q, panel += depth * kRowPanel) {
    for (int64_t part = 0; part < kRowPanel; part += 8) {
      const int64_t first = q * kRowPanel + part;
      const int64_t count_rows = std::clamp<int64_t>(rows - first, 0, 8);
      for (int64_t l = 0; l < depth; l += 8) {
        const int64_t count = std::min<int64_t>(8, depth - l);
        __m256 r[8];
        for (int64_t i = 0; i < 8; ++i) {
          r[i] = i < count_rows ? weight_values(w, row0 + first + i, l0 + l, count) : _mm256_setzero_ps();
        }
        transpose8(r);
        for (int64_t j = 0; j < count; ++j) _mm256_store_ps(panel + (l + j) * kRowPanel + part, r[j]);
      }
    }
  }
}

// pack_columns of the AVX-512 form: columns 0-7 of a panel, then 8-11.
void pack_columns(const ggml_tensor* x, int64_t p0, int64_t p1, int64_t l0, int64_t depth, float* panel) {
  const int64_t n = x->ne[1] * x->ne[2] * x->ne[3];
  for (int64_t p = p0; p < p1; ++p, panel += depth * kColumnPanel) {
    const float* rows[kColumnPanel] = {};
    for (int64_t j = 0; j < kColumnPanel && p * kColumnPanel + j < n; ++j) {
      rows[j] = column(x, p * kColumnPanel + j) + l0;
    }
    for (int64_t l = 0; l < depth; l += 8) {
      const int64_t count = std::min<int64_t>(8, depth - l);
      const __m256i lanes = first_lanes8(count);
      __m256 r[8];
      for (int64_t j = 0; j < 8; ++j) {
        r[j] = rows[j] != nullptr ? _mm256_maskload_ps(rows[j] + l, lanes) : _mm256_setzero_ps();
      }
      transpose8(r);
      for (int64_t j = 0; j < count; ++j) _mm256_storeu_ps(panel + (l + j) * kColumnPanel, r[j]);
      for (int64_t j = 0; j < 8; ++j) {
        r[j] = j < 4 && rows[8 + j] != nullptr ? _mm256_maskload_ps(rows[8 + j] + l, lanes) : _mm256_setzero_ps();
      }
      transpose8(r);
      for (int64_t j = 0; j < count; ++j) {
        _mm_storeu_ps(panel + (l + j) * kColumnPanel + 8, _mm256_castps256_ps128(r[j]));
      }
    }
  }
}

// y[j][0..rows) (+)= sum over `depth` values of a[k][0..16) b[k][j], j < cols,
// a with the row panel's stride and b with the column panel's; rows at most
// 16, cols at most 6; then + bias[0..rows) where given. Full tiles read and
// write y plainly: a masked store costs several plain ones.
template <bool kFull>
void tile(const float* a, const float* b, int64_t depth, float* y, int64_t ldy, bool first, int64_t rows,
          int64_t cols, const float* bias) {
  const __m256i lo = first_lanes8(rows);
  const __m256i hi = first_lanes8(rows - 8);
  const auto load = [&](const float* at, __m256i lanes) {
    return kFull ? _mm256_loadu_ps(at) : _mm256_maskload_ps(at, lanes);
  };
  __m256 c0[kTileColumns];
  __m256 c1[kTileColumns];
#pragma GCC unroll 6
  for (int64_t j = 0; j < kTileColumns; ++j) {
    if (first || j >= cols) {
      c0[j] = _mm256_setzero_ps();
      c1[j] = _mm256_setzero_ps();
    } else {
      c0[j] = load(y + j * ldy, lo);
      c1[j] = load(y + j * ldy + 8, hi);
    }
  }
  for (int64_t l = 0; l < depth; ++l) {
    const __m256 a0 = _mm256_load_ps(a + l * kRowPanel);
    const __m256 a1 = _mm256_load_ps(a + l * kRowPanel + 8);
#pragma GCC unroll 6
    for (int64_t j = 0; j < kTileColumns; ++j) {
      const __m256 v = _mm256_broadcast_ss(b + l * kColumnPanel + j);
      c0[j] = _mm256_fmadd_ps(a0, v, c0[j]);
      c1[j] = _mm256_fmadd_ps(a1, v, c1[j]);
    }
  }
  if (bias != nullptr) {
    const __m256 b0 = load(bias, lo);
    const __m256 b1 = load(bias + 8, hi);
#pragma GCC unroll 6
    for (int64_t j = 0; j < kTileColumns; ++j) {
      c0[j] = _mm256_add_ps(c0[j], b0);
      c1[j] = _mm256_add_ps(c1[j], b1);
    }
  }
#pragma GCC unroll 6
  for (int64_t j = 0; j < kTileColumns; ++j) {
    if (j >= cols) break;
    if constexpr (kFull) {
      _mm256_storeu_ps(y + j * ldy, c0[j]);
      _mm256_storeu_ps(y + j * ldy + 8, c1[j]);
    } else {
      _mm256_maskstore_ps(y + j * ldy, lo, c0[j]);
      _mm256_maskstore_ps(y + j * ldy + 8, hi, c1[j]);
    }
  }
}

// block of the AVX-512 form, as the tiles that hold rows and columns.
void block(const float* a, const float* b, int64_t depth, float* y, int64_t ldy, bool first, int64_t rows,
           int64_t cols, const float* bias) {
  for (int64_t i = 0; i < rows; i += kTileRows) {
    for (int64_t j = 0; j < cols; j += kTileColumns) {
      const int64_t tile_rows = std::min(kTileRows, rows - i);
      const auto run = tile_rows == kTileRows ? tile<true> : tile<false>;
      run(a + i, b + j, depth, y + j * ldy + i, ldy, first, tile_rows, std::min(kTileColumns, cols - j),
          bias != nullptr ? bias + i : nullptr);
    }
  }
}

void multiply(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
  run_jobs<pack_rows, pack_columns, block>(dst, ith, nth);
}

}  // namespace avx2

#pragma GCC diagnostic pop
QL_TARGET_END
#else
void multiply(ggml_tensor*, int, int, void*) {}
namespace avx2 {
void multiply(ggml_tensor*, int, int, void*) {}
}  // namespace avx2
#endif

}  // namespace

#if QL_TEST_SEAMS
void packed_product_refuse_buffers_for_tests(bool refuse) { refuse_buffers = refuse; }
#endif

bool packed_product_takes(const ggml_tensor* w, int64_t columns) {
  if (!host_activations() || !(host_avx512_fma() || host_avx2_fma()) || w == nullptr) return false;
  if (w->type != GGML_TYPE_F16 && w->type != GGML_TYPE_F32) return false;
  if (w->ne[2] != 1 || w->ne[3] != 1 || w->ne[1] < kPackedMinRows) return false;
  if (w->nb[0] != ggml_type_size(w->type) || w->nb[1] % ggml_type_size(w->type) != 0) return false;
  return columns >= kPackedMinColumns;
}

namespace {

// x as the kernel reads it: F32 values along w's contracted size.
bool columns_fit(const ggml_tensor* w, const ggml_tensor* x) {
  if (x == nullptr || x->type != GGML_TYPE_F32 || w == nullptr || x->ne[0] != w->ne[0]) return false;
  if (x->nb[0] != sizeof(float)) return false;
  for (int d = 1; d < 4; ++d) {
    if (x->nb[d] % sizeof(float) != 0) return false;
  }
  return true;
}

// The kernel's graph operation, the operands checked.
ggml_tensor* packed(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias) {
  // A bias of one F32 value a row is added as the sums are stored.
  const bool fused = bias != nullptr && bias->type == GGML_TYPE_F32 && ggml_is_contiguous(bias) &&
                     bias->ne[0] == w->ne[1] && ggml_nelements(bias) == w->ne[1];
  ggml_tensor* args[3] = {w, x, bias};
  ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], x->ne[2], x->ne[3], args, fused ? 3 : 2,
                                  host_avx512_fma() ? multiply : avx2::multiply, GGML_N_TASKS_MAX, nullptr);
  return bias != nullptr && !fused ? ggml_add(ctx, y, bias) : y;
}

}  // namespace

bool packed_product_applies(const ggml_tensor* w, const ggml_tensor* x) {
  return columns_fit(w, x) && packed_product_takes(w, x->ne[1] * x->ne[2] * x->ne[3]);
}

ggml_tensor* packed_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias) {
  if (!packed_product_applies(w, x)) {
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    return bias != nullptr ? ggml_add(ctx, y, bias) : y;
  }
  return packed(ctx, w, x, bias);
}

ggml_tensor* packed_product_among(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, int64_t whole) {
  if (columns_fit(w, x) && whole >= x->ne[1] * x->ne[2] * x->ne[3] && packed_product_takes(w, whole)) {
    return packed(ctx, w, x, nullptr);
  }
  return packed_product(ctx, w, x);
}

}  // namespace orlay
