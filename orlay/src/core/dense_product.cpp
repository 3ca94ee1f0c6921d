/*
 * Builds graph nodes that multiply an F32 matrix by F32 columns with AVX2 or AVX-512 code, and
 * falls back to ggml_mul_mat where the host or the operands do not suit. DenseProducts::product
 * settles the kernel while the graph is built and stores it with the spans in a Node. When the
 * graph runs, each thread enters dense_product_op, describes the tensors as Operands and passes
 * row ranges to that kernel. The kernel body is one .inc included twice, in namespaces that define
 * the same helper names for their own vector width.
 */
#include "core/dense_product.h"

#include <algorithm>
#include <cstddef>

#include "core/job_share.h"
#include "core/target_region.h"
#include "ggml-backend.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace orlay {

// Zeros between the outermost non-zero values stay inside the span. With k = 40 a row has 3
// chunks, the last one partial; a group whose non-zero values lie from index 17 to 35 gets first =
// 17 / 16 = 1 and end = 35 / 16 + 1 = 3.
DenseRowSpans dense_row_spans(const float* w, int64_t k, int64_t rows) {
  DenseRowSpans spans;
  const int64_t groups = (rows + kDenseRowGroup - 1) / kDenseRowGroup;
  const int64_t chunks = (k + kDenseChunk - 1) / kDenseChunk;
  spans.first.assign(static_cast<size_t>(groups), 0);
  spans.end.assign(static_cast<size_t>(groups), 0);
  for (int64_t group = 0; group < groups; ++group) {
    // Starts as an empty range, so that the first non-zero value sets both bounds; end stays 0
    // only when the group has none.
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

// Strides count floats, not bytes. k is the length of a weight row and of a column of x alike.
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

// The weight values rows [row, row + n) read: the union of their groups' spans.
inline void value_range(const Operands& op, int64_t row, int64_t n, int64_t& k0, int64_t& k1) {
  if (op.spans == nullptr) {
    k0 = 0;
    k1 = op.k;
    return;
  }
  int64_t first = INT64_MAX;
  int64_t end = 0;
  for (int64_t g = row / kDenseRowGroup; g <= (row + n - 1) / kDenseRowGroup; ++g) {
    const size_t at = static_cast<size_t>(g);
    // An all-zero group is stored as [0, 0); taking it into the union would pull the start down to
    // 0 for no gain.
    if (op.spans->end[at] == 0) continue;
    first = std::min<int64_t>(first, op.spans->first[at]);
    end = std::max<int64_t>(end, op.spans->end[at]);
  }
  // With no group counted, first is still INT64_MAX, and multiplying it would overflow; the range
  // becomes [0, 0) instead.
  k0 = end == 0 ? 0 : first * kDenseChunk;
  // The last chunk may be partial: for k = 40 an end of 3 chunks means 48 values, cut back to 40.
  k1 = std::min(op.k, end * kDenseChunk);
}

}  // namespace

// 16 lanes as two halves of 8. The reduction adds lane l + 8 (the halves),
// then l + 4, l + 2 and l + 1, as the AVX-512 one does.
QL_TARGET_BEGIN("avx2,fma")
namespace avx2 {
namespace {

struct Lanes {
  __m256 lo;
  __m256 hi;
};
constexpr int kWideRows = 4;  // two halves per sum: more would spill

[[gnu::always_inline]] inline Lanes zero() { return {_mm256_setzero_ps(), _mm256_setzero_ps()}; }
[[gnu::always_inline]] inline Lanes load(const float* p) { return {_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8)}; }
// The first n values (0 < n < 16), zeros after them.
[[gnu::always_inline]] inline Lanes load_part(const float* p, int64_t n) {
  // Each half compares its lane numbers with the values left to it. For n = 10 all of lo is
  // loaded, and hi compares with 2, which leaves lanes 0 and 1. Masked lanes are not read from
  // memory, so the load may sit at the very end of a row.
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i lo = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)), lane);
  const __m256i hi = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n) - 8), lane);
  return {_mm256_maskload_ps(p, lo), _mm256_maskload_ps(p + 8, hi)};
}
[[gnu::always_inline]] inline Lanes fma(Lanes w, Lanes x, Lanes acc) {
  return {_mm256_fmadd_ps(w.lo, x.lo, acc.lo), _mm256_fmadd_ps(w.hi, x.hi, acc.hi)};
}
// Float addition is not associative, so another pairing could change the last bits and break the
// equality with the AVX-512 results.
[[gnu::always_inline]] inline float reduce(Lanes v) {
  const __m256 s8 = _mm256_add_ps(v.lo, v.hi);
  const __m128 s4 = _mm_add_ps(_mm256_castps256_ps128(s8), _mm256_extractf128_ps(s8, 1));
  const __m128 s2 = _mm_add_ps(s4, _mm_movehl_ps(s4, s4));
  const __m128 s1 = _mm_add_ss(s2, _mm_shuffle_ps(s2, s2, 1));
  return _mm_cvtss_f32(s1);
}

#include "core/dense_product_tiles.inc"

}  // namespace
}  // namespace avx2
QL_TARGET_END

QL_TARGET_BEGIN("avx512f,avx2,fma")
namespace avx512 {
namespace {

using Lanes = __m512;
constexpr int kWideRows = 8;

[[gnu::always_inline]] inline Lanes zero() { return _mm512_setzero_ps(); }
[[gnu::always_inline]] inline Lanes load(const float* p) { return _mm512_loadu_ps(p); }
[[gnu::always_inline]] inline Lanes load_part(const float* p, int64_t n) {
  // n = 5 gives the mask 0x1F, the low five lanes; the rest become zero without being read.
  return _mm512_maskz_loadu_ps(static_cast<__mmask16>((1u << n) - 1), p);
}
[[gnu::always_inline]] inline Lanes fma(Lanes w, Lanes x, Lanes acc) { return _mm512_fmadd_ps(w, x, acc); }
// Lane l + 8, then l + 4, l + 2 and l + 1. (The zero-masked shuffles spare
// GCC's undefined-register idiom.)
[[gnu::always_inline]] inline float reduce(Lanes v) {
  // The first two steps move whole 128-bit lanes, the last two move values within them. The total
  // ends up in every lane, and lane 0 is returned.
  const __m512 s8 = _mm512_add_ps(v, _mm512_maskz_shuffle_f32x4(0xFFFF, v, v, _MM_SHUFFLE(1, 0, 3, 2)));
  const __m512 s4 = _mm512_add_ps(s8, _mm512_maskz_shuffle_f32x4(0xFFFF, s8, s8, _MM_SHUFFLE(2, 3, 0, 1)));
  const __m512 s2 = _mm512_add_ps(s4, _mm512_maskz_shuffle_ps(0xFFFF, s4, s4, _MM_SHUFFLE(1, 0, 3, 2)));
  const __m512 s1 = _mm512_add_ps(s2, _mm512_maskz_shuffle_ps(0xFFFF, s2, s2, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm512_cvtss_f32(s1);
}

#include "core/dense_product_tiles.inc"

}  // namespace
}  // namespace avx512
QL_TARGET_END

namespace {

using ProductRows = void (*)(const Operands&, int64_t, int64_t, int64_t);

// Null for ggml, which has no row function here; product() returns before asking for it.
ProductRows rows_of(DenseKernel kernel) {
  switch (kernel) {
    case DenseKernel::avx2: return &avx2::product_rows;
    case DenseKernel::avx512: return &avx512::product_rows;
    default: return nullptr;
  }
}

}  // namespace

// Rows go out in runs of whole 8-row tiles claimed through JobShare, so a
// thread the system holds back leaves its share to the others.
struct DenseProducts::Node {
  // Written while the graph is built and only read by the threads that run it.
  ProductRows rows = nullptr;
  const DenseRowSpans* spans = nullptr;
};

namespace {

void dense_product_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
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
  // A lone thread takes all rows at once and needs no sharing.
  if (nth == 1) {
    node->rows(op, x->ne[1], 0, rows);
    return;
  }
  // The tile count rounds up, so 20 rows make 3 tiles and the last claim's bound of 24 is cut to
  // 20 below. A run is sized for about four claims per thread: 1024 rows are 128 tiles, and 4
  // threads take them 8 at a time.
  const int64_t tiles = (rows + 7) / 8;
  const int64_t run = std::max<int64_t>(1, tiles / (4 * static_cast<int64_t>(nth)));
  JobShare share(dst, tiles, ith, nth, run);
  for (int64_t first = 0, last = 0; share.claim(first, last);) {
    node->rows(op, x->ne[1], first * 8, std::min(rows, last * 8));
  }
}

}  // namespace

bool dense_kernel_supported(DenseKernel kernel) {
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  // The AVX-512 region is compiled with AVX2 and FMA enabled too, so all three must be present.
  static const bool avx512 = avx2 && __builtin_cpu_supports("avx512f");
  switch (kernel) {
    case DenseKernel::ggml: return true;
    case DenseKernel::avx2: return avx2;
    case DenseKernel::avx512: return avx512;
  }
  return false;
}

DenseKernel best_dense_kernel() {
  if (dense_kernel_supported(DenseKernel::avx512)) return DenseKernel::avx512;
  if (dense_kernel_supported(DenseKernel::avx2)) return DenseKernel::avx2;
  return DenseKernel::ggml;
}

// Judges by the host's best kernel, not by the one a particular DenseProducts holds; product()
// tests its own kernel_ first.
bool dense_product_kernel_applies(const ggml_tensor* w, const ggml_tensor* x) {
  if (best_dense_kernel() == DenseKernel::ggml) return false;
  if (w == nullptr || x == nullptr || w->type != GGML_TYPE_F32 || x->type != GGML_TYPE_F32) return false;
  if (w->ne[0] != x->ne[0] || w->ne[2] != 1 || w->ne[3] != 1 || x->ne[2] != 1 || x->ne[3] != 1) return false;
  if (!ggml_is_contiguous(w) || !ggml_is_contiguous(x)) return false;
  // The kernel reads the weights where they lie: host memory only.
  return w->buffer != nullptr && ggml_backend_buffer_is_host(w->buffer);
}

DenseProducts::DenseProducts(DenseKernel kernel)
    : kernel_(dense_kernel_supported(kernel) ? kernel : DenseKernel::ggml) {}

ggml_tensor* DenseProducts::product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, const DenseRowSpans* spans) {
  if (kernel_ == DenseKernel::ggml || !dense_product_kernel_applies(w, x)) return ggml_mul_mat(ctx, w, x);
  const size_t groups = static_cast<size_t>((w->ne[1] + kDenseRowGroup - 1) / kDenseRowGroup);
  // Spans with the wrong number of groups would be indexed out of step with the rows. They are
  // dropped, and every chunk is read.
  if (spans != nullptr && (spans->first.size() != groups || spans->end.size() != groups)) spans = nullptr;
  // Each Node has its own allocation because ggml keeps its address as user data: the address must
  // survive growth of nodes_ and a move of the whole object.
  nodes_.push_back(std::make_unique<Node>());
  nodes_.back()->rows = rows_of(kernel_);
  nodes_.back()->spans = spans;
  ggml_tensor* args[2] = {w, x};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], 1, 1, args, 2, dense_product_op, GGML_N_TASKS_MAX,
                        nodes_.back().get());
}

#else

// Empty, but needed as a complete type for the unique_ptrs that the members defaulted below
// destroy.
struct DenseProducts::Node {};

bool dense_kernel_supported(DenseKernel kernel) { return kernel == DenseKernel::ggml; }

DenseKernel best_dense_kernel() { return DenseKernel::ggml; }

bool dense_product_kernel_applies(const ggml_tensor*, const ggml_tensor*) { return false; }

DenseProducts::DenseProducts(DenseKernel) : kernel_(DenseKernel::ggml) {}

ggml_tensor* DenseProducts::product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, const DenseRowSpans*) {
  return ggml_mul_mat(ctx, w, x);
}

#endif

DenseProducts::DenseProducts() : DenseProducts(best_dense_kernel()) {}
// Defaulted here rather than in the header, where Node is only declared and could not be deleted.
DenseProducts::~DenseProducts() = default;
DenseProducts::DenseProducts(DenseProducts&&) noexcept = default;
DenseProducts& DenseProducts::operator=(DenseProducts&&) noexcept = default;

}  // namespace orlay
