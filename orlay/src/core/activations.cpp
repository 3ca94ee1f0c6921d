// GELU in its erf form and tanh as graph operations whose vector forms keep
// the encoders from calling erff and tanhf once per value.
//
// GELU, 0.5 x (1 + erf(x / sqrt 2)): erfc comes from one exponential of a
// Chebyshev fit (|relative error| < 1.2e-7); x >= 0 gives x (1 - erfc(z) / 2),
// x < 0 gives x erfc(z) / 2 with z = |x| / sqrt 2, so neither side subtracts
// near-equal values.
//
// tanh: an odd polynomial below |x| = 0.625 (Cephes' fit), 1 - 2 / (e^2|x| + 1)
// above, where the result is at least 0.55 and the subtraction costs nothing.
#include <algorithm>
#include <cmath>
#include <cstdint>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "core/activations.h"
#include "core/target_region.h"
#include "core/vector_exp.h"
#include "ggml-cpu.h"

namespace orlay {

namespace {

constexpr float kHalfSqrt2 = 0.70710678118654752f;
// The fit's coefficients, innermost last: erfc(z) = t exp(-z^2 + P(t)),
// t = 1 / (1 + z / 2).
constexpr float kFit[10] = {-1.26551223f, 1.00002368f, 0.37409196f, 0.09678418f, -0.18628806f,
                            0.27886807f,  -1.13520398f, 1.48851587f, -0.82215223f, 0.17087277f};
// Below this exp(-z^2 + P) is no longer a normal float: erfc is taken as 0.
constexpr float kMinExponent = -87.0f;

float gelu_one(float x) {
  const float z = std::fabs(x) * kHalfSqrt2;
  const float t = 1.0f / (1.0f + 0.5f * z);
  float p = kFit[9];
  for (int i = 8; i >= 0; --i) p = p * t + kFit[i];
  const float e = p - z * z;
  const float erfc = e < kMinExponent ? 0.0f : t * std::exp(e);
  return x * (x >= 0.0f ? 1.0f - 0.5f * erfc : 0.5f * erfc);
}

// tanh's small-|x| fit, innermost first: tanh x = x + x z P(z), z = x^2.
constexpr float kTanhFit[5] = {-5.70498872745e-3f, 2.06390887954e-2f, -5.37397155531e-2f, 1.33314422036e-1f,
                               -3.33332819422e-1f};
constexpr float kTanhSmall = 0.625f;
// From here on tanh rounds to 1.
constexpr float kTanhOne = 9.1f;

float tanh_one(float x) {
  const float a = std::fabs(x);
  if (!(a >= kTanhSmall)) {
    const float z = x * x;
    float p = kTanhFit[0];
    for (int i = 1; i < 5; ++i) p = p * z + kTanhFit[i];
    return x + x * z * p;
  }
  return std::copysign(1.0f - 2.0f / (std::exp(2.0f * std::min(a, kTanhOne)) + 1.0f), x);
}

#if defined(__x86_64__)
QL_TARGET_BEGIN("avx512f,avx2,fma")
// Every lane (the masked forms keep GCC from warning about the undefined
// source of the unmasked ones).
constexpr __mmask16 kAll = 0xFFFF;
void gelu_avx512(const float* x, float* y, int64_t n) {
  int64_t i = 0;
  const __m512 one = _mm512_set1_ps(1.0f);
  const __m512 half = _mm512_set1_ps(0.5f);
  for (; i + 16 <= n; i += 16) {
    const __m512 v = _mm512_loadu_ps(x + i);
    const __m512 z = _mm512_mul_ps(_mm512_abs_ps(v), _mm512_set1_ps(kHalfSqrt2));
    const __m512 t = _mm512_div_ps(one, _mm512_fmadd_ps(half, z, one));
    __m512 p = _mm512_set1_ps(kFit[9]);
    for (int k = 8; k >= 0; --k) p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(kFit[k]));
    const __m512 e = _mm512_fnmadd_ps(z, z, p);
    const __mmask16 normal = _mm512_cmp_ps_mask(e, _mm512_set1_ps(kMinExponent), _CMP_GE_OQ);
    const __m512 ex = exp16(_mm512_maskz_max_ps(kAll, e, _mm512_set1_ps(kMinExponent)));
    const __m512 h = _mm512_maskz_mul_ps(normal, half, _mm512_mul_ps(t, ex));  // erfc / 2
    const __mmask16 neg = _mm512_cmp_ps_mask(v, _mm512_setzero_ps(), _CMP_LT_OQ);
    const __m512 f = _mm512_mask_blend_ps(neg, _mm512_sub_ps(one, h), h);
    _mm512_storeu_ps(y + i, _mm512_mul_ps(v, f));
  }
  for (; i < n; ++i) y[i] = gelu_one(x[i]);
}

void tanh_avx512(const float* x, float* y, int64_t n) {
  int64_t i = 0;
  const __m512 one = _mm512_set1_ps(1.0f);
  const __m512 two = _mm512_set1_ps(2.0f);
  for (; i + 16 <= n; i += 16) {
    const __m512 v = _mm512_loadu_ps(x + i);
    const __m512 a = _mm512_abs_ps(v);
    const __m512 z = _mm512_mul_ps(v, v);
    __m512 p = _mm512_set1_ps(kTanhFit[0]);
    for (int k = 1; k < 5; ++k) p = _mm512_fmadd_ps(p, z, _mm512_set1_ps(kTanhFit[k]));
    const __m512 small = _mm512_fmadd_ps(_mm512_mul_ps(v, z), p, v);
    const __m512 e = exp16(_mm512_mul_ps(two, _mm512_maskz_min_ps(kAll, a, _mm512_set1_ps(kTanhOne))));
    __m512 large = _mm512_sub_ps(one, _mm512_div_ps(two, _mm512_add_ps(e, one)));
    // The sign of x onto the magnitude.
    const __m512i sign = _mm512_maskz_andnot_epi32(kAll, _mm512_castps_si512(a), _mm512_castps_si512(v));
    large = _mm512_castsi512_ps(_mm512_maskz_or_epi32(kAll, _mm512_castps_si512(large), sign));
    const __mmask16 is_small = _mm512_cmp_ps_mask(a, _mm512_set1_ps(kTanhSmall), _CMP_LT_OQ);
    const __mmask16 is_nan = _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q);
    _mm512_storeu_ps(y + i, _mm512_mask_mov_ps(_mm512_mask_mov_ps(large, is_small, small), is_nan, v));
  }
  for (; i < n; ++i) y[i] = tanh_one(x[i]);
}
QL_TARGET_END

// The AVX-512 forms' steps on 8 lanes, whole blocks of 16 as two vectors and
// the rest through the scalar form as there, so both give the same bits.
QL_TARGET_BEGIN("avx2,fma,f16c")
__m256 gelu8(__m256 v) {
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 half = _mm256_set1_ps(0.5f);
  const __m256 z = _mm256_mul_ps(_mm256_andnot_ps(_mm256_set1_ps(-0.0f), v), _mm256_set1_ps(kHalfSqrt2));
  const __m256 t = _mm256_div_ps(one, _mm256_fmadd_ps(half, z, one));
  __m256 p = _mm256_set1_ps(kFit[9]);
  for (int k = 8; k >= 0; --k) p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(kFit[k]));
  const __m256 e = _mm256_fnmadd_ps(z, z, p);
  const __m256 normal = _mm256_cmp_ps(e, _mm256_set1_ps(kMinExponent), _CMP_GE_OQ);
  const __m256 ex = exp8(_mm256_max_ps(e, _mm256_set1_ps(kMinExponent)));
  const __m256 h = _mm256_and_ps(normal, _mm256_mul_ps(half, _mm256_mul_ps(t, ex)));  // erfc / 2
  const __m256 neg = _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_LT_OQ);
  return _mm256_mul_ps(v, _mm256_blendv_ps(_mm256_sub_ps(one, h), h, neg));
}

__m256 tanh8(__m256 v) {
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 two = _mm256_set1_ps(2.0f);
  const __m256 a = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v);
  const __m256 z = _mm256_mul_ps(v, v);
  __m256 p = _mm256_set1_ps(kTanhFit[0]);
  for (int k = 1; k < 5; ++k) p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(kTanhFit[k]));
  const __m256 small = _mm256_fmadd_ps(_mm256_mul_ps(v, z), p, v);
  const __m256 e = exp8(_mm256_mul_ps(two, _mm256_min_ps(a, _mm256_set1_ps(kTanhOne))));
  // The sign of x onto the magnitude.
  const __m256 large = _mm256_or_ps(_mm256_sub_ps(one, _mm256_div_ps(two, _mm256_add_ps(e, one))), _mm256_andnot_ps(a, v));
  const __m256 is_small = _mm256_cmp_ps(a, _mm256_set1_ps(kTanhSmall), _CMP_LT_OQ);
  const __m256 is_nan = _mm256_cmp_ps(v, v, _CMP_UNORD_Q);
  return _mm256_blendv_ps(_mm256_blendv_ps(large, small, is_small), v, is_nan);
}

void gelu_avx2(const float* x, float* y, int64_t n) {
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    _mm256_storeu_ps(y + i, gelu8(_mm256_loadu_ps(x + i)));
    _mm256_storeu_ps(y + i + 8, gelu8(_mm256_loadu_ps(x + i + 8)));
  }
  for (; i < n; ++i) y[i] = gelu_one(x[i]);
}

void tanh_avx2(const float* x, float* y, int64_t n) {
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    _mm256_storeu_ps(y + i, tanh8(_mm256_loadu_ps(x + i)));
    _mm256_storeu_ps(y + i + 8, tanh8(_mm256_loadu_ps(x + i + 8)));
  }
  for (; i < n; ++i) y[i] = tanh_one(x[i]);
}
QL_TARGET_END
#endif

void gelu_rows(const float* x, float* y, int64_t n) {
#if defined(__x86_64__)
  if (host_avx512_fma()) return gelu_avx512(x, y, n);
  if (host_avx2_fma()) return gelu_avx2(x, y, n);
#endif
  for (int64_t i = 0; i < n; ++i) y[i] = gelu_one(x[i]);
}

void tanh_rows(const float* x, float* y, int64_t n) {
#if defined(__x86_64__)
  if (host_avx512_fma()) return tanh_avx512(x, y, n);
  if (host_avx2_fma()) return tanh_avx2(x, y, n);
#endif
  for (int64_t i = 0; i < n; ++i) y[i] = tanh_one(x[i]);
}

using Rows = void (*)(const float* x, float* y, int64_t n);

// Each thread its stretch of whole vectors, the last what remains.
template <Rows rows>
void task(ggml_tensor* dst, const ggml_tensor* a, int ith, int nth, void* /*userdata*/) {
  const int64_t n = ggml_nelements(a);
  const int64_t per = (n / nth + 15) / 16 * 16;
  const int64_t first = std::min(n, per * ith);
  const int64_t end = ith == nth - 1 ? n : std::min(n, first + per);
  if (end > first) rows(static_cast<const float*>(a->data) + first, static_cast<float*>(dst->data) + first, end - first);
}

// dst (a in place, F16) = b (F32) converted, each thread its stretch.
void store_f16_task(ggml_tensor* dst, const ggml_tensor* /*a*/, const ggml_tensor* b, int ith, int nth,
                    void* /*userdata*/) {
  const int64_t n = ggml_nelements(b);
  const int64_t per = (n / nth + 15) / 16 * 16;
  const int64_t first = std::min(n, per * ith);
  const int64_t end = ith == nth - 1 ? n : std::min(n, first + per);
  if (end > first) {
    ggml_cpu_fp32_to_fp16(static_cast<const float*>(b->data) + first, static_cast<ggml_fp16_t*>(dst->data) + first,
                          end - first);
  }
}

thread_local bool host_vector_forms = true;

bool vector_form(const ggml_tensor* x) {
  return host_vector_forms && x->type == GGML_TYPE_F32 && ggml_is_contiguous(x);
}

}  // namespace

void set_host_activations(bool on) { host_vector_forms = on; }

bool host_activations() { return host_vector_forms; }

bool host_avx512_fma() {
#if defined(__x86_64__)
  static const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma");
  return avx512;
#else
  return false;
#endif
}

bool host_avx2_fma() {
#if defined(__x86_64__)
  // F16C from the processor's own word: clang's builtin does not name it.
  static const bool avx2 = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    const bool f16c = __get_cpuid(1, &a, &b, &c, &d) != 0 && (c & bit_F16C) != 0;
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && f16c;
  }();
  return avx2;
#else
  return false;
#endif
}

ggml_tensor* gelu_erf(ggml_context* ctx, ggml_tensor* x) {
  if (!vector_form(x)) return ggml_gelu_erf(ctx, x);
  return ggml_map_custom1(ctx, x, task<gelu_rows>, GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor* vector_tanh(ggml_context* ctx, ggml_tensor* x) {
  if (!vector_form(x)) return ggml_tanh(ctx, x);
  return ggml_map_custom1(ctx, x, task<tanh_rows>, GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor* store_into(ggml_context* ctx, ggml_tensor* src, ggml_tensor* dst) {
  if (!host_vector_forms || src->type != GGML_TYPE_F32 || dst->type != GGML_TYPE_F16 || !ggml_is_contiguous(src) ||
      !ggml_is_contiguous(dst) || ggml_nelements(src) != ggml_nelements(dst)) {
    return ggml_cpy(ctx, src, dst);
  }
  return ggml_map_custom2_inplace(ctx, dst, src, store_f16_task, GGML_N_TASKS_MAX, nullptr);
}

}  // namespace orlay
