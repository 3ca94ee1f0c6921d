// Host attention as one graph operation. A job is 4 queries of one head; the
// threads claim runs of jobs in order (JobShare), so a run mostly shares a
// head. For each head it meets, a thread lays out in buffers of its
// own
//   the keys as panels of 64: k[64c + j][d] at (c * D + d) * 64 + j, zeros
//   past key Tk;
//   the values as rows of Dv rounded up to 64: v[j][e] at j * Dv' + e;
// then for 4 queries at a time the register tile scores every key panel,
// each row takes its softmax (scale, bias, max, exp, sum, 1 / sum), and the
// tile adds the weighted values in key order into the output rows.
#include "core/host_attention.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "core/activations.h"
#include "core/job_share.h"
#include "core/short_tile.h"
#include "core/target_region.h"
#include "core/vector_exp.h"

namespace orlay {

namespace {

constexpr int64_t kQueries = 4;  // queries per job: the tile's rows
constexpr int64_t kPanel = 64;   // keys per panel, values per row chunk
// Below this a weight exp(s - max) is taken as zero (exp16's and exp8's range).
constexpr float kMinExponent = -87.0f;

#if QL_TEST_SEAMS
bool refuse_buffers = false;
#endif

int64_t round_up(int64_t n, int64_t m) { return (n + m - 1) / m * m; }

// This thread's buffer of at least `floats` values, 64-byte aligned; null
// where memory ran out.
float* thread_buffer(int64_t floats) {
#if QL_TEST_SEAMS
  if (refuse_buffers) return nullptr;
#endif
  static thread_local std::unique_ptr<float[]> buffer;
  static thread_local int64_t size = 0;
  if (size < floats) {
    buffer.reset(new (std::nothrow) float[static_cast<size_t>(floats) + 16]);
    size = buffer != nullptr ? floats : 0;
    if (buffer == nullptr) return nullptr;
  }
  const auto at = reinterpret_cast<uintptr_t>(buffer.get());
  return reinterpret_cast<float*>((at + 63u) & ~static_cast<uintptr_t>(63u));
}

struct Shapes {
  const ggml_tensor* q;
  const ggml_tensor* k;
  const ggml_tensor* v;
  const ggml_tensor* bias;
  ggml_tensor* dst;
  int64_t d, dv, tq, tk, heads;
  float scale;
};

const float* row_of(const ggml_tensor* t, int64_t i1, int64_t i2, int64_t i3) {
  return reinterpret_cast<const float*>(static_cast<const char*>(t->data) + i1 * t->nb[1] + i2 * t->nb[2] +
                                        i3 * t->nb[3]);
}

// Query t's bias row (broadcast over heads and batches), null without one.
const char* bias_row(const Shapes& s, int64_t t, int64_t h, int64_t b) {
  if (s.bias == nullptr) return nullptr;
  return static_cast<const char*>(s.bias->data) + t * s.bias->nb[1] + (h % s.bias->ne[2]) * s.bias->nb[2] +
         (b % s.bias->ne[3]) * s.bias->nb[3];
}

float bias_value(const ggml_tensor* bias, const char* row, int64_t j) {
  if (bias->type == GGML_TYPE_F16) return ggml_fp16_to_fp32(reinterpret_cast<const ggml_fp16_t*>(row)[j]);
  return reinterpret_cast<const float*>(row)[j];
}

float* out_row(const Shapes& s, int64_t t, int64_t h, int64_t b) {
  return reinterpret_cast<float*>(static_cast<char*>(s.dst->data) + h * s.dst->nb[1] + t * s.dst->nb[2] +
                                  b * s.dst->nb[3]);
}

#if defined(__x86_64__)
QL_TARGET_BEGIN("avx512f,fma")
// GCC 12 takes the undefined pass-through vector inside its reduction and
// conversion intrinsics for a read of an uninitialised value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

using short_tile::first_lanes;

// 16 bias values from j (`lanes` of them), widened.
__m512 bias_values(const ggml_tensor* bias, const char* row, int64_t j, __mmask16 lanes) {
  if (bias->type == GGML_TYPE_F32) return _mm512_maskz_loadu_ps(lanes, reinterpret_cast<const float*>(row) + j);
  const auto* h = reinterpret_cast<const ggml_fp16_t*>(row) + j;
  if (lanes == 0xffff) return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(h)));
  alignas(32) ggml_fp16_t part[16] = {};
  std::memcpy(part, h, static_cast<size_t>(__builtin_popcount(lanes)) * sizeof(ggml_fp16_t));
  return _mm512_cvtph_ps(_mm256_load_si256(reinterpret_cast<const __m256i*>(part)));
}

// Row s[0..tk) of raw scores into softmax weights: scale, bias, max, exp,
// sum, 1 / sum; zeros where every key is masked.
void soft_max_row(float* s, int64_t tk, float scale, const ggml_tensor* bias, const char* brow) {
  const __m512 vscale = _mm512_set1_ps(scale);
  __m512 vmax = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
  for (int64_t j = 0; j < tk; j += 16) {
    const __mmask16 lanes = first_lanes(tk - j);
    __m512 x = _mm512_mul_ps(_mm512_maskz_loadu_ps(lanes, s + j), vscale);
    if (brow != nullptr) x = _mm512_add_ps(x, bias_values(bias, brow, j, lanes));
    _mm512_mask_storeu_ps(s + j, lanes, x);
    vmax = _mm512_mask_max_ps(vmax, lanes, vmax, x);
  }
  const float m = _mm512_reduce_max_ps(vmax);
  if (!(m > -std::numeric_limits<float>::infinity())) {
    std::fill(s, s + tk, 0.0f);
    return;
  }
  const __m512 vm = _mm512_set1_ps(m);
  const __m512 floor = _mm512_set1_ps(kMinExponent);
  __m512 vsum = _mm512_setzero_ps();
  for (int64_t j = 0; j < tk; j += 16) {
    const __mmask16 lanes = first_lanes(tk - j);
    const __m512 a = _mm512_sub_ps(_mm512_maskz_loadu_ps(lanes, s + j), vm);
    const __mmask16 kept = _mm512_mask_cmp_ps_mask(lanes, a, floor, _CMP_GE_OQ);
    const __m512 e = _mm512_maskz_mov_ps(kept, exp16(_mm512_max_ps(a, floor)));
    _mm512_mask_storeu_ps(s + j, lanes, e);
    vsum = _mm512_add_ps(vsum, e);
  }
  const __m512 inv = _mm512_set1_ps(1.0f / _mm512_reduce_add_ps(vsum));
  for (int64_t j = 0; j < tk; j += 16) {
    const __mmask16 lanes = first_lanes(tk - j);
    _mm512_mask_storeu_ps(s + j, lanes, _mm512_mul_ps(_mm512_maskz_loadu_ps(lanes, s + j), inv));
  }
}

// exp(a) for one value, as the vector form takes it.
float exp_one(float a) {
  if (!(a >= kMinExponent)) return 0.0f;
  return _mm512_cvtss_f32(exp16(_mm512_set1_ps(a)));
}

#pragma GCC diagnostic pop
QL_TARGET_END

QL_TARGET_BEGIN("avx2,fma,f16c")

using short_tile::first_lanes8;
using short_tile::store8;

// The first n lanes (at most 8) of 8 values from `at`, zeros past them.
__m256 load8(const float* at, int64_t n) {
  return n >= 8 ? _mm256_loadu_ps(at) : _mm256_maskload_ps(at, first_lanes8(n));
}

// 8 bias values from j (n of them, 1 to 8), widened.
__m256 bias_values8(const ggml_tensor* bias, const char* row, int64_t j, int64_t n) {
  if (bias->type == GGML_TYPE_F32) return load8(reinterpret_cast<const float*>(row) + j, n);
  const auto* h = reinterpret_cast<const ggml_fp16_t*>(row) + j;
  if (n >= 8) return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)));
  alignas(16) ggml_fp16_t part[8] = {};
  std::memcpy(part, h, static_cast<size_t>(n) * sizeof(ggml_fp16_t));
  return _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(part)));
}

// soft_max_row's first pass on the n (1 to 8) scores from s: scaled,
// biased (bias from j), stored, taken into the running max.
void scale_eight(float* s, int64_t n, __m256 scale, const ggml_tensor* bias, const char* brow, int64_t j,
                 __m256& max) {
  __m256 x = _mm256_mul_ps(load8(s, n), scale);
  if (brow != nullptr) x = _mm256_add_ps(x, bias_values8(bias, brow, j, n));
  store8(s, n, x);
  const __m256 larger = _mm256_max_ps(max, x);
  max = n >= 8 ? larger : _mm256_blendv_ps(max, larger, _mm256_castsi256_ps(first_lanes8(n)));
}

// Its second: weights exp(x - m), zero below the floor, taken into the sum.
void weigh_eight(float* s, int64_t n, __m256 m, __m256& sum) {
  const __m256 floor = _mm256_set1_ps(kMinExponent);
  const __m256 a = _mm256_sub_ps(load8(s, n), m);
  __m256 kept = _mm256_cmp_ps(a, floor, _CMP_GE_OQ);
  if (n < 8) kept = _mm256_and_ps(kept, _mm256_castsi256_ps(first_lanes8(n)));
  const __m256 e = _mm256_and_ps(kept, exp8(_mm256_max_ps(a, floor)));
  store8(s, n, e);
  sum = _mm256_add_ps(sum, e);
}

// soft_max_row in the AVX2 form. Its 16-lane running max and sum are kept
// here as two halves, lanes 0-7 and 8-15 of each 16 scores, and reduced in
// the order _mm512_reduce_max_ps and _mm512_reduce_add_ps take: the same
// bits.
void soft_max_row8(float* s, int64_t tk, float scale, const ggml_tensor* bias, const char* brow) {
  const __m256 vscale = _mm256_set1_ps(scale);
  // The half a block of 8 goes to is first in line (one call each, inlined);
  // swapped back after an odd count, so the max takes the high half against
  // the low one as the 16-lane form does (which tells only for NaN).
  const bool odd = (tk + 7) / 8 % 2 != 0;
  __m256 max_lo = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
  __m256 max_hi = max_lo;
  for (int64_t j = 0; j < tk; j += 8) {
    scale_eight(s + j, tk - j, vscale, bias, brow, j, max_lo);
    std::swap(max_lo, max_hi);
  }
  if (odd) std::swap(max_lo, max_hi);
  const __m256 max8 = _mm256_max_ps(max_hi, max_lo);
  const __m128 max4 = _mm_max_ps(_mm256_extractf128_ps(max8, 1), _mm256_castps256_ps128(max8));
  const __m128 max2 = _mm_max_ps(max4, _mm_shuffle_ps(max4, max4, _MM_SHUFFLE(1, 0, 3, 2)));
  const float m = _mm_cvtss_f32(_mm_max_ps(max2, _mm_shuffle_ps(max2, max2, _MM_SHUFFLE(0, 1, 0, 1))));
  if (!(m > -std::numeric_limits<float>::infinity())) {
    std::fill(s, s + tk, 0.0f);
    return;
  }
  const __m256 vm = _mm256_set1_ps(m);
  __m256 sum_lo = _mm256_setzero_ps();
  __m256 sum_hi = sum_lo;
  for (int64_t j = 0; j < tk; j += 8) {
    weigh_eight(s + j, tk - j, vm, sum_lo);
    std::swap(sum_lo, sum_hi);
  }
  if (odd) std::swap(sum_lo, sum_hi);
  const __m256 sum8 = _mm256_add_ps(sum_hi, sum_lo);
  const __m128 sum4 = _mm_add_ps(_mm256_extractf128_ps(sum8, 1), _mm256_castps256_ps128(sum8));
  const __m128 sum2 = _mm_add_ps(sum4, _mm_shuffle_ps(sum4, sum4, _MM_SHUFFLE(1, 0, 3, 2)));
  const float total = _mm_cvtss_f32(sum2) + _mm_cvtss_f32(_mm_shuffle_ps(sum2, sum2, _MM_SHUFFLE(1, 1, 1, 1)));
  const __m256 inv = _mm256_set1_ps(1.0f / total);
  for (int64_t j = 0; j < tk; j += 8) {
    const int64_t n = tk - j;
    store8(s + j, n, _mm256_mul_ps(load8(s + j, n), inv));
  }
}

// exp_one in the AVX2 form.
float exp_one8(float a) {
  if (!(a >= kMinExponent)) return 0.0f;
  return _mm256_cvtss_f32(exp8(_mm256_set1_ps(a)));
}

QL_TARGET_END

// Without buffers: three passes over each query's keys (max, sum, values),
// each score as a k-ordered sum from zero. The same sums within roundings.
void attend_unbuffered(const Shapes& s, int64_t t, int64_t h, int64_t b) {
  const float* q = row_of(s.q, t, h, b);
  const char* brow = bias_row(s, t, h, b);
  const auto score = [&](int64_t j) {
    const float* k = row_of(s.k, j, h, b);
    float sum = 0.0f;
    for (int64_t d = 0; d < s.d; ++d) sum = std::fma(q[d], k[d], sum);
    float x = sum * s.scale;
    if (brow != nullptr) x += bias_value(s.bias, brow, j);
    return x;
  };
  float* y = out_row(s, t, h, b);
  std::fill(y, y + s.dv, 0.0f);
  float m = -std::numeric_limits<float>::infinity();
  for (int64_t j = 0; j < s.tk; ++j) m = std::max(m, score(j));
  if (!(m > -std::numeric_limits<float>::infinity())) return;
  float (*const exp_of)(float) = host_avx512_fma() ? exp_one : exp_one8;
  float total = 0.0f;
  for (int64_t j = 0; j < s.tk; ++j) total += exp_of(score(j) - m);
  const float inv = 1.0f / total;
  for (int64_t j = 0; j < s.tk; ++j) {
    const float p = exp_of(score(j) - m) * inv;
    const float* v = row_of(s.v, j, h, b);
    for (int64_t e = 0; e < s.dv; ++e) y[e] = std::fma(p, v[e], y[e]);
  }
}
#endif

void attention_task(ggml_tensor* dst, int ith, int nth, void* word) {
#if defined(__x86_64__)
  Shapes s{dst->src[0], dst->src[1], dst->src[2], dst->src[3], dst, 0, 0, 0, 0, 0, 0.0f};
  std::memcpy(&s.scale, &word, sizeof(float));
  s.d = s.q->ne[0];
  s.dv = s.v->ne[0];
  s.tq = s.q->ne[1];
  s.tk = s.k->ne[1];
  s.heads = s.q->ne[2];
  const int64_t groups = (s.tq + kQueries - 1) / kQueries;
  JobShare share(dst, groups * s.heads * s.q->ne[3], ith, nth);
  int64_t first = 0, last = 0;
  if (!share.claim(first, last)) return;
  const int64_t tkp = round_up(s.tk, kPanel);
  const int64_t dvp = round_up(s.dv, kPanel);
  float* keys = thread_buffer(tkp * s.d + s.tk * dvp + kQueries * tkp);
  float* values = keys != nullptr ? keys + tkp * s.d : nullptr;
  float* scores = keys != nullptr ? values + s.tk * dvp : nullptr;
  const int64_t ldy = static_cast<int64_t>(dst->nb[2] / sizeof(float));
  int64_t laid = -1;  // the head (h + H b) in the buffers
  const bool avx512 = host_avx512_fma();  // else AVX2, as host_attention_applies
  const auto tile_rows = avx512 ? short_tile::tile_rows : short_tile::tile_rows8;
  const auto soft_max = avx512 ? soft_max_row : soft_max_row8;
  do {
    for (int64_t job = first; job < last; ++job) {
      const int64_t head = job / groups;
      const int64_t h = head % s.heads;
      const int64_t b = head / s.heads;
      const int64_t t0 = (job % groups) * kQueries;
      const int64_t rows = std::min(kQueries, s.tq - t0);
      if (keys == nullptr) {
        for (int64_t t = t0; t < t0 + rows; ++t) attend_unbuffered(s, t, h, b);
        continue;
      }
      if (head != laid) {
        for (int64_t j = 0; j < tkp; ++j) {
          float* panel = keys + (j / kPanel) * s.d * kPanel + j % kPanel;
          if (j >= s.tk) {
            for (int64_t d = 0; d < s.d; ++d) panel[d * kPanel] = 0.0f;
            continue;
          }
          const float* k = row_of(s.k, j, h, b);
          for (int64_t d = 0; d < s.d; ++d) panel[d * kPanel] = k[d];
          const float* v = row_of(s.v, j, h, b);
          std::memcpy(values + j * dvp, v, static_cast<size_t>(s.dv) * sizeof(float));
          std::fill(values + j * dvp + s.dv, values + (j + 1) * dvp, 0.0f);
        }
        laid = head;
      }
      const float* q = row_of(s.q, t0, h, b);
      const int64_t ldq = static_cast<int64_t>(s.q->nb[1] / sizeof(float));
      for (int64_t c = 0; c * kPanel < s.tk; ++c) {
        tile_rows(rows, keys + c * s.d * kPanel, kPanel, q, ldq, scores + c * kPanel, tkp, s.d,
                  std::min(kPanel, s.tk - c * kPanel));
      }
      for (int64_t r = 0; r < rows; ++r) soft_max(scores + r * tkp, s.tk, s.scale, s.bias, bias_row(s, t0 + r, h, b));
      float* y = out_row(s, t0, h, b);
      for (int64_t e = 0; e < s.dv; e += kPanel) {
        tile_rows(rows, values + e, dvp, scores, tkp, y + e, ldy, s.tk, std::min(kPanel, s.dv - e));
      }
    }
  } while (share.claim(first, last));
#else
  (void)dst;
  (void)ith;
  (void)nth;
  (void)word;
#endif
}

bool values_adjacent(const ggml_tensor* t) {
  if (t->nb[0] != ggml_type_size(t->type)) return false;
  for (int d = 1; d < 4; ++d) {
    if (t->nb[d] % ggml_type_size(t->type) != 0) return false;
  }
  return true;
}

}  // namespace

#if QL_TEST_SEAMS
void host_attention_refuse_buffers_for_tests(bool refuse) { refuse_buffers = refuse; }
#endif

bool host_attention_applies(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v,
                            const ggml_tensor* bias) {
  if (!host_activations() || !(host_avx512_fma() || host_avx2_fma()) || q == nullptr || k == nullptr || v == nullptr) {
    return false;
  }
  for (const ggml_tensor* t : {q, k, v}) {
    if (t->type != GGML_TYPE_F32 || !values_adjacent(t)) return false;
  }
  if (q->ne[0] != k->ne[0] || q->ne[0] > kHostAttentionHead || v->ne[0] > kHostAttentionHead || q->ne[0] < 1 ||
      v->ne[0] < 1) {
    return false;
  }
  if (k->ne[1] != v->ne[1] || k->ne[1] < 1 || k->ne[1] > kHostAttentionKeys || q->ne[1] < kHostAttentionMinQueries) {
    return false;
  }
  if (k->ne[2] != q->ne[2] || v->ne[2] != q->ne[2] || k->ne[3] != q->ne[3] || v->ne[3] != q->ne[3]) return false;
  if (bias != nullptr) {
    if ((bias->type != GGML_TYPE_F32 && bias->type != GGML_TYPE_F16) || !values_adjacent(bias)) return false;
    if (bias->ne[0] != k->ne[1] || bias->ne[1] < q->ne[1] || bias->ne[2] < 1 || bias->ne[3] < 1 ||
        q->ne[2] % bias->ne[2] != 0 || q->ne[3] % bias->ne[3] != 0) {
      return false;
    }
  }
  return true;
}

ggml_tensor* host_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* bias,
                            float scale) {
  if (!host_attention_applies(q, k, v, bias)) {
    if (bias != nullptr && bias->type != GGML_TYPE_F16) bias = ggml_cast(ctx, bias, GGML_TYPE_F16);
    return ggml_flash_attn_ext(ctx, q, k, v, bias, scale, 0.0f, 0.0f);
  }
  // The scale travels in the user-data word.
  void* word = nullptr;
  std::memcpy(&word, &scale, sizeof(float));
  ggml_tensor* args[4] = {q, k, v, bias};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, v->ne[0], q->ne[2], q->ne[1], q->ne[3], args, bias != nullptr ? 4 : 3,
                        attention_task, GGML_N_TASKS_MAX, word);
}

}  // namespace orlay
