// The short-contraction product: the threads share out (batch, chunk of 64
// columns of a^T) jobs; within a job every 4 rows of b make one register
// tile of 4 x 64 sums, each added in k order from a^T's rows (one load per
// 16 outputs) and b's values (one broadcast per row).
#include "core/short_product.h"

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/activations.h"

namespace orlay {

namespace {

constexpr int64_t kChunk = 64;  // outputs of a row per tile: 4 vectors of 16
constexpr int64_t kRows = 4;    // rows of b per tile
constexpr int64_t kMinRows = 16;

#if defined(__x86_64__)
#pragma GCC push_options
#pragma GCC target("avx512f,fma")

// y[r][0..width) = sum_k x[r][k] at[k][0..width) for r < R: at rows of stride
// lda, x rows of stride ldx, y rows of stride ldy; width at most kChunk.
template <int R>
void tile(const float* at, int64_t lda, const float* x, int64_t ldx, float* y, int64_t ldy, int64_t k,
          int64_t width) {
  __mmask16 mask[4];
  for (int v = 0; v < 4; ++v) {
    const int64_t left = std::clamp<int64_t>(width - 16 * v, 0, 16);
    mask[v] = static_cast<__mmask16>((1u << left) - 1u);
  }
  __m512 acc[R][4];
  for (int r = 0; r < R; ++r) {
    for (int v = 0; v < 4; ++v) acc[r][v] = _mm512_setzero_ps();
  }
  for (int64_t l = 0; l < k; ++l) {
    const float* row = at + l * lda;
    __m512 a[4];
    for (int v = 0; v < 4; ++v) a[v] = _mm512_maskz_loadu_ps(mask[v], row + 16 * v);
    for (int r = 0; r < R; ++r) {
      const __m512 s = _mm512_set1_ps(x[r * ldx + l]);
      for (int v = 0; v < 4; ++v) acc[r][v] = _mm512_fmadd_ps(a[v], s, acc[r][v]);
    }
  }
  for (int r = 0; r < R; ++r) {
    for (int v = 0; v < 4; ++v) _mm512_mask_storeu_ps(y + r * ldy + 16 * v, mask[v], acc[r][v]);
  }
}

#pragma GCC pop_options
#endif

void short_task(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
#if defined(__x86_64__)
  const ggml_tensor* at = dst->src[0];  // [M, K, A2, A3], contiguous
  const ggml_tensor* b = dst->src[1];   // [K, N, B2, B3], rows contiguous
  const int64_t m = at->ne[0];
  const int64_t k = at->ne[1];
  const int64_t n = b->ne[1];
  const int64_t chunks = (m + kChunk - 1) / kChunk;
  const int64_t batches = b->ne[2] * b->ne[3];
  const int64_t jobs = batches * chunks;
  const int64_t r2 = b->ne[2] / at->ne[2];
  const int64_t r3 = b->ne[3] / at->ne[3];
  const int64_t lda = at->nb[1] / static_cast<int64_t>(sizeof(float));
  const int64_t ldx = b->nb[1] / static_cast<int64_t>(sizeof(float));
  const int64_t ldy = dst->nb[1] / static_cast<int64_t>(sizeof(float));
  for (int64_t job = jobs * ith / nth; job < jobs * (ith + 1) / nth; ++job) {
    const int64_t batch = job / chunks;
    const int64_t col = (job % chunks) * kChunk;
    const int64_t width = std::min(kChunk, m - col);
    const int64_t i2 = batch % b->ne[2];
    const int64_t i3 = batch / b->ne[2];
    const auto* a_rows = reinterpret_cast<const float*>(static_cast<const char*>(at->data) + (i2 / r2) * at->nb[2] +
                                                        (i3 / r3) * at->nb[3]) +
                         col;
    const auto* x = reinterpret_cast<const float*>(static_cast<const char*>(b->data) + i2 * b->nb[2] + i3 * b->nb[3]);
    float* y = reinterpret_cast<float*>(static_cast<char*>(dst->data) + i2 * dst->nb[2] + i3 * dst->nb[3]) + col;
    int64_t row = 0;
    for (; row + kRows <= n; row += kRows) tile<4>(a_rows, lda, x + row * ldx, ldx, y + row * ldy, ldy, k, width);
    switch (n - row) {
      case 3: tile<3>(a_rows, lda, x + row * ldx, ldx, y + row * ldy, ldy, k, width); break;
      case 2: tile<2>(a_rows, lda, x + row * ldx, ldx, y + row * ldy, ldy, k, width); break;
      case 1: tile<1>(a_rows, lda, x + row * ldx, ldx, y + row * ldy, ldy, k, width); break;
      default: break;
    }
  }
#else
  (void)dst;
  (void)ith;
  (void)nth;
#endif
}

}  // namespace

bool short_product_applies(const ggml_tensor* a, const ggml_tensor* b) {
  if (!host_activations() || !host_avx512_fma() || a == nullptr || b == nullptr) return false;
  if (a->type != GGML_TYPE_F32 || b->type != GGML_TYPE_F32) return false;
  if (a->ne[0] != b->ne[0] || a->ne[0] > kShortContraction || b->nb[0] != static_cast<size_t>(sizeof(float))) {
    return false;
  }
  if (b->nb[1] % sizeof(float) != 0) return false;
  if (b->ne[2] % a->ne[2] != 0 || b->ne[3] % a->ne[3] != 0) return false;
  return a->ne[1] >= kMinRows && b->ne[1] >= kRows;
}

ggml_tensor* short_product(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b) {
  if (!short_product_applies(a, b)) return ggml_mul_mat(ctx, a, b);
  ggml_tensor* at = ggml_cont(ctx, ggml_transpose(ctx, a));  // [M, K, A2, A3]
  ggml_tensor* args[2] = {at, b};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, a->ne[1], b->ne[1], b->ne[2], b->ne[3], args, 2, short_task,
                        GGML_N_TASKS_MAX, nullptr);
}

}  // namespace orlay
