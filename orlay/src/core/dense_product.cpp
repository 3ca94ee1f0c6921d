#include "core/dense_product.h"

#include <algorithm>
#include <atomic>
#include <cstddef>

#include "ggml-backend.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace orlay {

DenseRowSpans dense_row_spans(const float* w, int64_t k, int64_t rows) {
  DenseRowSpans spans;
  const int64_t groups = (rows + kDenseRowGroup - 1) / kDenseRowGroup;
  const int64_t chunks = (k + kDenseChunk - 1) / kDenseChunk;
  spans.first.assign(static_cast<size_t>(groups), 0);
  spans.end.assign(static_cast<size_t>(groups), 0);
  for (int64_t group = 0; group < groups; ++group) {
    int64_t first = chunks;
    int64_t end = 0;
    for (int64_t r = group * kDenseRowGroup; r < std::min(rows, (group + 1) * kDenseRowGroup); ++r) {
      const float* row = w + r * k;
      for (int64_t i = 0; i < k; ++i) {
        if (row[i] == 0.0f) continue;
        first = std::min(first, i / kDenseChunk);
        end = std::max(end, i / kDenseChunk + 1);
      }
    }
    if (end == 0) first = 0;  // an all-zero group reads nothing
    spans.first[static_cast<size_t>(group)] = static_cast<int32_t>(first);
    spans.end[static_cast<size_t>(group)] = static_cast<int32_t>(end);
  }
  return spans;
}

#if defined(__x86_64__)

namespace {

constexpr int64_t kColumnChunk = 32;  // columns kept in the caches while the rows pass

#define QL_AVX512 [[gnu::target("avx512f,avx2,fma"), gnu::always_inline]] inline

// Lane l + 8, then l + 4, l + 2 and l + 1: the same tree for every output.
// (The zero-masked shuffles spare GCC's undefined-register idiom.)
QL_AVX512 float reduce_lanes(__m512 v) {
  const __m512 s8 = _mm512_add_ps(v, _mm512_maskz_shuffle_f32x4(0xFFFF, v, v, _MM_SHUFFLE(1, 0, 3, 2)));
  const __m512 s4 = _mm512_add_ps(s8, _mm512_maskz_shuffle_f32x4(0xFFFF, s8, s8, _MM_SHUFFLE(2, 3, 0, 1)));
  const __m512 s2 = _mm512_add_ps(s4, _mm512_maskz_shuffle_ps(0xFFFF, s4, s4, _MM_SHUFFLE(1, 0, 3, 2)));
  const __m512 s1 = _mm512_add_ps(s2, _mm512_maskz_shuffle_ps(0xFFFF, s2, s2, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm512_cvtss_f32(s1);
}

struct Operands {
  const float* w;
  size_t w_stride;
  const float* x;
  size_t x_stride;
  int64_t k;
  float* y;
  size_t y_stride;
  const DenseRowSpans* spans;  // none: every chunk
};

// Outputs of kRows rows and kColumns columns from weight values [k0, k1);
// k0 is a whole number of chunks, so every value keeps its lane.
template <int kRows, int kColumns>
QL_AVX512 void tile(const Operands& op, int64_t row, int64_t column, int64_t k0, int64_t k1) {
  const float* w = op.w + row * op.w_stride;
  const float* x = op.x + column * op.x_stride;
  __m512 acc[kRows][kColumns];
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kColumns; ++c) acc[r][c] = _mm512_setzero_ps();
  int64_t i = k0;
  for (; i + kDenseChunk <= k1; i += kDenseChunk) {
    __m512 xv[kColumns];
    for (int c = 0; c < kColumns; ++c) xv[c] = _mm512_loadu_ps(x + c * op.x_stride + i);
    for (int r = 0; r < kRows; ++r) {
      const __m512 wv = _mm512_loadu_ps(w + r * op.w_stride + i);
      for (int c = 0; c < kColumns; ++c) acc[r][c] = _mm512_fmadd_ps(wv, xv[c], acc[r][c]);
    }
  }
  if (i < k1) {
    // The last partial chunk, zero-filled: the lanes past k1 add 0 × 0.
    const __mmask16 mask = static_cast<__mmask16>((1u << (k1 - i)) - 1);
    __m512 xv[kColumns];
    for (int c = 0; c < kColumns; ++c) xv[c] = _mm512_maskz_loadu_ps(mask, x + c * op.x_stride + i);
    for (int r = 0; r < kRows; ++r) {
      const __m512 wv = _mm512_maskz_loadu_ps(mask, w + r * op.w_stride + i);
      for (int c = 0; c < kColumns; ++c) acc[r][c] = _mm512_fmadd_ps(wv, xv[c], acc[r][c]);
    }
  }
  float* y = op.y + column * op.y_stride + row;
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kColumns; ++c) y[c * op.y_stride + r] = reduce_lanes(acc[r][c]);
}

// The weight values rows [row, row + n) read: the union of their groups' spans.
QL_AVX512 void value_range(const Operands& op, int64_t row, int64_t n, int64_t& k0, int64_t& k1) {
  if (op.spans == nullptr) {
    k0 = 0;
    k1 = op.k;
    return;
  }
  int64_t first = INT64_MAX;
  int64_t end = 0;
  for (int64_t g = row / kDenseRowGroup; g <= (row + n - 1) / kDenseRowGroup; ++g) {
    const size_t at = static_cast<size_t>(g);
    if (op.spans->end[at] == 0) continue;
    first = std::min<int64_t>(first, op.spans->first[at]);
    end = std::max<int64_t>(end, op.spans->end[at]);
  }
  k0 = end == 0 ? 0 : first * kDenseChunk;
  k1 = std::min(op.k, end * kDenseChunk);
}

template <int kRows>
QL_AVX512 void row_tile(const Operands& op, int64_t row, int64_t column, int64_t columns) {
  int64_t k0 = 0;
  int64_t k1 = 0;
  value_range(op, row, kRows, k0, k1);
  if (k1 <= k0) {
    // Rows of zeros.
    for (int64_t c = column; c < column + columns; ++c)
      for (int r = 0; r < kRows; ++r) op.y[c * op.y_stride + row + r] = 0.0f;
    return;
  }
  int64_t c = column;
  const int64_t end = column + columns;
  if constexpr (kRows > 4) {
    // Wide tiles for one or two columns: enough sums in flight to hide the
    // multiply-add latency while the weights stream.
    for (; c + 2 <= end; c += 2) tile<kRows, 2>(op, row, c, k0, k1);
    if (c < end) tile<kRows, 1>(op, row, c, k0, k1);
    return;
  } else {
    for (; c + 4 <= end; c += 4) tile<kRows, 4>(op, row, c, k0, k1);
    switch (end - c) {
      case 3: tile<kRows, 3>(op, row, c, k0, k1); break;
      case 2: tile<kRows, 2>(op, row, c, k0, k1); break;
      case 1: tile<kRows, 1>(op, row, c, k0, k1); break;
      default: break;
    }
  }
}

// Rows [row_begin, row_end) of every column.
[[gnu::target("avx512f,avx2,fma")]] void product_rows(const Operands& op, int64_t columns, int64_t row_begin,
                                                      int64_t row_end) {
  for (int64_t c0 = 0; c0 < columns; c0 += kColumnChunk) {
    const int64_t n = std::min(kColumnChunk, columns - c0);
    int64_t r = row_begin;
    if (n <= 2) {
      for (; r + 8 <= row_end; r += 8) row_tile<8>(op, r, c0, n);
    }
    for (; r + 4 <= row_end; r += 4) row_tile<4>(op, r, c0, n);
    for (; r < row_end; ++r) row_tile<1>(op, r, c0, n);
  }
}

}  // namespace

// Rows go out in runs of whole 8-row tiles, claimed from a counter, so a
// thread the system holds back leaves its share to the others. The last
// thread out resets the counter; ggml's barrier after the node keeps the
// next run of the graph from starting before that.
struct DenseProducts::Node {
  const DenseRowSpans* spans = nullptr;
  std::atomic<int64_t> next{0};
  std::atomic<int> finished{0};
};

namespace {

void dense_product_op(ggml_tensor* dst, int, int nth, void* userdata) {
  auto* node = static_cast<DenseProducts::Node*>(userdata);
  const ggml_tensor* w = dst->src[0];
  const ggml_tensor* x = dst->src[1];
  const int64_t rows = w->ne[1];
  const Operands op{static_cast<const float*>(w->data),
                    w->nb[1] / sizeof(float),
                    static_cast<const float*>(x->data),
                    x->nb[1] / sizeof(float),
                    w->ne[0],
                    static_cast<float*>(dst->data),
                    dst->nb[1] / sizeof(float),
                    node->spans};
  if (nth == 1) {
    product_rows(op, x->ne[1], 0, rows);
    return;
  }
  const int64_t tiles = (rows + 7) / 8;
  const int64_t run = std::max<int64_t>(1, tiles / (4 * static_cast<int64_t>(nth)));
  for (;;) {
    const int64_t tile = node->next.fetch_add(run, std::memory_order_relaxed);
    if (tile >= tiles) break;
    product_rows(op, x->ne[1], tile * 8, std::min(rows, (tile + run) * 8));
  }
  if (node->finished.fetch_add(1, std::memory_order_acq_rel) + 1 == nth) {
    node->next.store(0, std::memory_order_relaxed);
    node->finished.store(0, std::memory_order_release);
  }
}

bool host_supports_kernel() {
  static const bool supported =
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return supported;
}

}  // namespace

bool dense_product_kernel_applies(const ggml_tensor* w, const ggml_tensor* x) {
  if (!host_supports_kernel()) return false;
  if (w == nullptr || x == nullptr || w->type != GGML_TYPE_F32 || x->type != GGML_TYPE_F32) return false;
  if (w->ne[0] != x->ne[0] || w->ne[2] != 1 || w->ne[3] != 1 || x->ne[2] != 1 || x->ne[3] != 1) return false;
  if (!ggml_is_contiguous(w) || !ggml_is_contiguous(x)) return false;
  // The kernel reads the weights where they lie: host memory only.
  return w->buffer != nullptr && ggml_backend_buffer_is_host(w->buffer);
}

ggml_tensor* DenseProducts::product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, const DenseRowSpans* spans) {
  if (!dense_product_kernel_applies(w, x)) return ggml_mul_mat(ctx, w, x);
  const size_t groups = static_cast<size_t>((w->ne[1] + kDenseRowGroup - 1) / kDenseRowGroup);
  if (spans != nullptr && (spans->first.size() != groups || spans->end.size() != groups)) spans = nullptr;
  nodes_.push_back(std::make_unique<Node>());
  nodes_.back()->spans = spans;
  ggml_tensor* args[2] = {w, x};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], 1, 1, args, 2, dense_product_op, GGML_N_TASKS_MAX,
                        nodes_.back().get());
}

#else

struct DenseProducts::Node {};

bool dense_product_kernel_applies(const ggml_tensor*, const ggml_tensor*) { return false; }

ggml_tensor* DenseProducts::product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, const DenseRowSpans*) {
  return ggml_mul_mat(ctx, w, x);
}

#endif

DenseProducts::DenseProducts() = default;
DenseProducts::~DenseProducts() = default;
DenseProducts::DenseProducts(DenseProducts&&) noexcept = default;
DenseProducts& DenseProducts::operator=(DenseProducts&&) noexcept = default;

}  // namespace orlay
