// The short-contraction product: the threads share out (batch, chunk of 64
// rows of a) jobs; a job lays its chunk out k-major in a panel of its own
// (a[m][k] at k * 64 + m, zeros past row M), then every 4 rows of b make one
// register tile of 4 x 64 sums, each added in k order from the panel's rows
// (one load per 16 outputs, or per 8 in the AVX2 form) and b's values (one
// broadcast per row).
#include "core/short_product.h"

#include <algorithm>

#include "core/activations.h"
#include "core/short_tile.h"

namespace orlay {

namespace {

#if defined(__x86_64__)
constexpr int64_t kChunk = short_tile::kWidth;  // outputs of a row per tile
#else
constexpr int64_t kChunk = 64;
#endif
constexpr int64_t kRows = 4;  // rows of b per tile
constexpr int64_t kMinRows = 16;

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
  const bool avx512 = host_avx512_fma();  // else AVX2, as short_product_applies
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
    for (int64_t row = 0; row < n; row += kRows) {
      const int64_t rows = std::min(kRows, n - row);
      if (avx512) {
        short_tile::tile_rows(rows, panel, kChunk, x + row * ldx, ldx, y + row * ldy, ldy, k, width);
      } else {
        short_tile::tile_rows8(rows, panel, kChunk, x + row * ldx, ldx, y + row * ldy, ldy, k, width);
      }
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
  if (!host_activations() || !(host_avx512_fma() || host_avx2_fma()) || a == nullptr || b == nullptr) return false;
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
