// The short-contraction product: the threads share out (batch, chunk of 64
// rows of a) jobs; a job lays its chunk out k-major in a panel of its own
// (a[m][k] at k * 64 + m, zeros past row M), then every 4 rows of b make one
// register tile of 4 x 64 sums, each added in k order from the panel's rows
// (one load per 16 outputs) and b's values (one broadcast per row).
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

// y[r][0..width) = sum_k x[r][k] panel[k][0..64) for r < R: x rows of stride
// ldx, y rows of stride ldy; width at most kChunk. One array of sums per
// vector: GCC keeps a two-dimensional one in memory.
template <int R>
void tile(const float* panel, const float* x, int64_t ldx, float* y, int64_t ldy, int64_t k, int64_t width) {
  const auto lanes = [&](int64_t v) {
    const int64_t left = std::clamp<int64_t>(width - 16 * v, 0, 16);
    return static_cast<__mmask16>((1u << left) - 1u);
  };
  __m512 c0[R], c1[R], c2[R], c3[R];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
    c0[r] = _mm512_setzero_ps();
    c1[r] = _mm512_setzero_ps();
    c2[r] = _mm512_setzero_ps();
    c3[r] = _mm512_setzero_ps();
  }
  for (int64_t l = 0; l < k; ++l) {
    const float* row = panel + l * kChunk;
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
  const __mmask16 m0 = lanes(0), m1 = lanes(1), m2 = lanes(2), m3 = lanes(3);
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
    _mm512_mask_storeu_ps(y + r * ldy, m0, c0[r]);
    _mm512_mask_storeu_ps(y + r * ldy + 16, m1, c1[r]);
    _mm512_mask_storeu_ps(y + r * ldy + 32, m2, c2[r]);
    _mm512_mask_storeu_ps(y + r * ldy + 48, m3, c3[r]);
  }
}

#pragma GCC pop_options
#endif

// Rows [m0, m0 + width) of one batch of a (rows of stride lda, values
// contiguous) as panel[k][0..64), zeros past width.
void pack_chunk(const float* a, int64_t lda, int64_t width, int64_t k, float* panel) {
  std::fill(panel, panel + k * kChunk, 0.0f);
  for (int64_t j = 0; j < width; ++j) {
    const float* row = a + j * lda;
    for (int64_t l = 0; l < k; ++l) panel[l * kChunk + j] = row[l];
  }
}

void short_task(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
#if defined(__x86_64__)
  const ggml_tensor* a = dst->src[0];  // [K, M, A2, A3], values contiguous
  const ggml_tensor* b = dst->src[1];  // [K, N, B2, B3], values contiguous
  const int64_t k = a->ne[0];
  const int64_t m = a->ne[1];
  const int64_t n = b->ne[1];
  const int64_t chunks = (m + kChunk - 1) / kChunk;
  const int64_t batches = b->ne[2] * b->ne[3];
  const int64_t jobs = batches * chunks;
  const int64_t r2 = b->ne[2] / a->ne[2];
  const int64_t r3 = b->ne[3] / a->ne[3];
  const int64_t lda = a->nb[1] / static_cast<int64_t>(sizeof(float));
  const int64_t ldx = b->nb[1] / static_cast<int64_t>(sizeof(float));
  const int64_t ldy = dst->nb[1] / static_cast<int64_t>(sizeof(float));
  alignas(64) float panel[kShortContraction * kChunk];
  for (int64_t job = jobs * ith / nth; job < jobs * (ith + 1) / nth; ++job) {
    const int64_t batch = job / chunks;
    const int64_t col = (job % chunks) * kChunk;
    const int64_t width = std::min(kChunk, m - col);
    const int64_t i2 = batch % b->ne[2];
    const int64_t i3 = batch / b->ne[2];
    const auto* a_rows = reinterpret_cast<const float*>(static_cast<const char*>(a->data) + (i2 / r2) * a->nb[2] +
                                                        (i3 / r3) * a->nb[3]) +
                         col * lda;
    pack_chunk(a_rows, lda, width, k, panel);
    const auto* x = reinterpret_cast<const float*>(static_cast<const char*>(b->data) + i2 * b->nb[2] + i3 * b->nb[3]);
    float* y = reinterpret_cast<float*>(static_cast<char*>(dst->data) + i2 * dst->nb[2] + i3 * dst->nb[3]) + col;
    int64_t row = 0;
    for (; row + kRows <= n; row += kRows) tile<4>(panel, x + row * ldx, ldx, y + row * ldy, ldy, k, width);
    switch (n - row) {
      case 3: tile<3>(panel, x + row * ldx, ldx, y + row * ldy, ldy, k, width); break;
      case 2: tile<2>(panel, x + row * ldx, ldx, y + row * ldy, ldy, k, width); break;
      case 1: tile<1>(panel, x + row * ldx, ldx, y + row * ldy, ldy, k, width); break;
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
  // Rows of a are read along their strides; values must be adjacent.
  bool rows = a->nb[0] == sizeof(float);
  for (int d = 1; d < 4; ++d) rows = rows && a->nb[d] % sizeof(float) == 0;
  ggml_tensor* args[2] = {rows ? a : ggml_cont(ctx, a), b};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, a->ne[1], b->ne[1], b->ne[2], b->ne[3], args, 2, short_task,
                        GGML_N_TASKS_MAX, nullptr);
}

}  // namespace orlay
