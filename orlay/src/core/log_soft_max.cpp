// Log-soft-max rows from ggml's soft-max: one logarithm per row.
#include "core/log_soft_max.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/activations.h"
#include "core/target_region.h"
#include "decode/generation_budget.h"

namespace orlay {

namespace {

float max_scalar(const float* x, int64_t n) {
  float m = x[0];
  for (int64_t i = 1; i < n; ++i) m = x[i] > m ? x[i] : m;
  return m;
}

void shift_scalar(const float* x, float* y, int64_t n, float m, float c) {
  for (int64_t i = 0; i < n; ++i) y[i] = (x[i] - m) + c;
}

#if defined(__x86_64__)
QL_TARGET_BEGIN("avx512f")
// Every lane (the masked forms keep GCC from warning about the undefined
// source of the unmasked ones).
constexpr __mmask16 kAll = 0xFFFF;

float max_avx512(const float* x, int64_t n) {
  if (n < 16) return max_scalar(x, n);
  __m512 m = _mm512_loadu_ps(x);
  int64_t i = 16;
  for (; i + 16 <= n; i += 16) m = _mm512_maskz_max_ps(kAll, _mm512_loadu_ps(x + i), m);
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, m);
  float r = max_scalar(lanes, 16);
  for (; i < n; ++i) r = x[i] > r ? x[i] : r;
  return r;
}

void shift_avx512(const float* x, float* y, int64_t n, float m, float c) {
  const __m512 vm = _mm512_set1_ps(m);
  const __m512 vc = _mm512_set1_ps(c);
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) _mm512_storeu_ps(y + i, _mm512_add_ps(_mm512_sub_ps(_mm512_loadu_ps(x + i), vm), vc));
  shift_scalar(x + i, y + i, n - i, m, c);
}
QL_TARGET_END

// The AVX-512 forms on 8 lanes: the running maximum as two vectors standing
// for one of 16, so the same lanes meet in the same order.
QL_TARGET_BEGIN("avx2")
float max_avx2(const float* x, int64_t n) {
  if (n < 16) return max_scalar(x, n);
  __m256 lo = _mm256_loadu_ps(x);
  __m256 hi = _mm256_loadu_ps(x + 8);
  int64_t i = 16;
  for (; i + 16 <= n; i += 16) {
    lo = _mm256_max_ps(_mm256_loadu_ps(x + i), lo);
    hi = _mm256_max_ps(_mm256_loadu_ps(x + i + 8), hi);
  }
  alignas(32) float lanes[16];
  _mm256_store_ps(lanes, lo);
  _mm256_store_ps(lanes + 8, hi);
  float r = max_scalar(lanes, 16);
  for (; i < n; ++i) r = x[i] > r ? x[i] : r;
  return r;
}

void shift_avx2(const float* x, float* y, int64_t n, float m, float c) {
  const __m256 vm = _mm256_set1_ps(m);
  const __m256 vc = _mm256_set1_ps(c);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_add_ps(_mm256_sub_ps(_mm256_loadu_ps(x + i), vm), vc));
  shift_scalar(x + i, y + i, n - i, m, c);
}
QL_TARGET_END
#endif

bool has_avx512() {
#if defined(__x86_64__)
  static const bool avx512 = __builtin_cpu_supports("avx512f");
  return avx512;
#else
  return false;
#endif
}

float row_max(const float* x, int64_t n) {
#if defined(__x86_64__)
  if (has_avx512()) return max_avx512(x, n);
  if (host_avx2_fma()) return max_avx2(x, n);
#endif
  return max_scalar(x, n);
}

void shift_row(const float* x, float* y, int64_t n, float m, float c) {
#if defined(__x86_64__)
  if (has_avx512()) return shift_avx512(x, y, n, m, c);
  if (host_avx2_fma()) return shift_avx2(x, y, n, m, c);
#endif
  shift_scalar(x, y, n, m, c);
}

// Each thread its stretch of rows: dst = (x - max x) + log(max p), p the
// soft-max of x; with `best`, each row's first largest value's index.
void rows_task(ggml_tensor* dst, const ggml_tensor* x, const ggml_tensor* p, int ith, int nth, void* best) {
  const int64_t n = x->ne[0];
  const int64_t rows = ggml_nrows(x);
  const int64_t per = (rows + nth - 1) / nth;
  const int64_t first = std::min(rows, per * ith);
  const int64_t end = std::min(rows, first + per);
  for (int64_t r = first; r < end; ++r) {
    const float* xr = static_cast<const float*>(x->data) + r * n;
    const float* pr = static_cast<const float*>(p->data) + r * n;
    float* out = static_cast<float*>(dst->data) + r * n;
    shift_row(xr, out, n, row_max(xr, n), std::log(row_max(pr, n)));
    if (best != nullptr) static_cast<int32_t*>(best)[r] = argmax_first(out, n);
  }
}

}  // namespace

ggml_tensor* log_soft_max(ggml_context* ctx, ggml_tensor* x, int32_t* row_best) {
  if (x->type != GGML_TYPE_F32) x = ggml_cast(ctx, x, GGML_TYPE_F32);
  if (!ggml_is_contiguous(x)) x = ggml_cont(ctx, x);
  return ggml_map_custom2(ctx, x, ggml_soft_max(ctx, x), rows_task, GGML_N_TASKS_MAX, row_best);
}

}  // namespace orlay
