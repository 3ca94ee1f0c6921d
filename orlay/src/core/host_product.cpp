#include "core/host_product.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// Each lane multiplies, then adds: the F16 rows' vector form and the scalar
// forms round the same way only if no compiler fuses the two.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif

namespace orlay {

namespace {

constexpr int32_t kLanes = 16;
constexpr int32_t kRowsAtOnce = 4;
using Quad = float __attribute__((vector_size(4 * sizeof(float))));

Quad load_quad(const float* at) {
  Quad v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

// Adds the pairs past the last whole 16 to the lanes, then reduces them.
float reduce(float* lanes, const float* a, const float* b, int32_t count) {
  for (int32_t l = 0; l < count; ++l) lanes[l] += a[l] * b[l];
  for (int32_t width = kLanes / 2; width > 0; width /= 2) {
    for (int32_t l = 0; l < width; ++l) lanes[l] += lanes[l + width];
  }
  return lanes[0];
}

// The 16 lanes of one F16 row over its whole 16s, widened one at a time.
void row_lanes_f16(const ggml_fp16_t* row, const float* x, int32_t whole, float* lanes) {
  for (int32_t l = 0; l < kLanes; ++l) lanes[l] = 0.0f;
  for (int32_t j = 0; j < whole; j += kLanes) {
    for (int32_t l = 0; l < kLanes; ++l) lanes[l] += ggml_fp16_to_fp32(row[j + l]) * x[j + l];
  }
}

#if defined(__x86_64__)
// The lanes of four rows at once: x is read once for the four, and the four
// rows' sums are independent chains.
__attribute__((target("avx,f16c"))) void four_rows_f16(const ggml_fp16_t* w, size_t stride, const float* x,
                                                         int32_t whole, float (*lanes)[kLanes]) {
  __m256 lo[kRowsAtOnce], hi[kRowsAtOnce];
  for (int32_t r = 0; r < kRowsAtOnce; ++r) lo[r] = hi[r] = _mm256_setzero_ps();
  for (int32_t j = 0; j < whole; j += kLanes) {
    const __m256 x0 = _mm256_loadu_ps(x + j);
    const __m256 x1 = _mm256_loadu_ps(x + j + 8);
    for (int32_t r = 0; r < kRowsAtOnce; ++r) {
      const ggml_fp16_t* row = w + static_cast<size_t>(r) * stride + j;
      const __m256 w0 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row)));
      const __m256 w1 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 8)));
      lo[r] = _mm256_add_ps(lo[r], _mm256_mul_ps(w0, x0));
      hi[r] = _mm256_add_ps(hi[r], _mm256_mul_ps(w1, x1));
    }
  }
  for (int32_t r = 0; r < kRowsAtOnce; ++r) {
    _mm256_storeu_ps(lanes[r], lo[r]);
    _mm256_storeu_ps(lanes[r] + 8, hi[r]);
  }
}

// Every processor with AVX2 has F16C (not every compiler can ask for F16C).
bool has_f16c() { return __builtin_cpu_supports("avx2"); }
#endif

}  // namespace

float host_dot(const float* a, const float* b, int32_t n) {
  // Four vectors of independent sums, which any x86-64 keeps in registers (a
  // single running sum would wait on every add).
  Quad s0 = {}, s1 = {}, s2 = {}, s3 = {};
  int32_t j = 0;
  for (; j + kLanes <= n; j += kLanes) {
    s0 += load_quad(a + j) * load_quad(b + j);
    s1 += load_quad(a + j + 4) * load_quad(b + j + 4);
    s2 += load_quad(a + j + 8) * load_quad(b + j + 8);
    s3 += load_quad(a + j + 12) * load_quad(b + j + 12);
  }
  float lanes[kLanes];
  std::memcpy(lanes, &s0, sizeof s0);
  std::memcpy(lanes + 4, &s1, sizeof s1);
  std::memcpy(lanes + 8, &s2, sizeof s2);
  std::memcpy(lanes + 12, &s3, sizeof s3);
  return reduce(lanes, a + j, b + j, n - j);
}

void host_matvec(const float* w, const float* bias, const float* x, int32_t rows, int32_t cols, float* y) {
  for (int32_t i = 0; i < rows; ++i) {
    const float sum = host_dot(w + static_cast<size_t>(i) * static_cast<size_t>(cols), x, cols);
    y[i] = bias ? bias[i] + sum : sum;
  }
}

void host_matvec_f16(const ggml_fp16_t* w, const float* bias, const float* x, int32_t rows, int32_t cols,
                     float* y) {
  const size_t stride = static_cast<size_t>(cols);
  const int32_t whole = cols / kLanes * kLanes;
  const int32_t count = cols - whole;
  float lanes[kRowsAtOnce][kLanes];
  float tail_w[kLanes];
  // Row i from its lanes: the tail widened, then the reduction.
  const auto finish = [&](int32_t i, float* row_lanes) {
    const ggml_fp16_t* row = w + static_cast<size_t>(i) * stride;
    for (int32_t l = 0; l < count; ++l) tail_w[l] = ggml_fp16_to_fp32(row[whole + l]);
    const float sum = reduce(row_lanes, tail_w, x + whole, count);
    y[i] = bias ? bias[i] + sum : sum;
  };
  int32_t i = 0;
#if defined(__x86_64__)
  if (has_f16c()) {
    for (; i + kRowsAtOnce <= rows; i += kRowsAtOnce) {
      four_rows_f16(w + static_cast<size_t>(i) * stride, stride, x, whole, lanes);
      for (int32_t r = 0; r < kRowsAtOnce; ++r) finish(i + r, lanes[r]);
    }
  }
#endif
  for (; i < rows; ++i) {
    row_lanes_f16(w + static_cast<size_t>(i) * stride, x, whole, lanes[0]);
    finish(i, lanes[0]);
  }
}

}  // namespace orlay
