// The product of an F32 weight matrix and a few F32 columns, for graphs whose
// weights are larger than the caches.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ggml.h"

namespace orlay {

// Values a product adds per lane step; the spans below count in such chunks.
inline constexpr int64_t kDenseChunk = 16;
// Rows sharing one span.
inline constexpr int64_t kDenseRowGroup = 4;

// Where each group of kDenseRowGroup rows holds non-zero weights, in chunks of
// kDenseChunk values counted from the row's start: [first, end). Chunks
// outside hold zeros only, and adding them adds exactly nothing, so the
// product skips them (a convolution written as one dense matrix is mostly
// such chunks). Empty spans mean every chunk is read.
struct DenseRowSpans {
  std::vector<int32_t> first;
  std::vector<int32_t> end;
};

// The spans of a row-major matrix of `rows` rows of `k` values.
DenseRowSpans dense_row_spans(const float* w, int64_t k, int64_t rows);

// mul_mat(w, x) for w [K, R] (R rows of K values) and x [K, N]: [R, N].
// On hosts with AVX2 and FMA, for contiguous F32 operands with the weights in
// host memory, a kernel of ours that streams every weight once per call and keeps
// several rows' sums in flight: ggml's F32 product reduces each row and
// column pair apart, which for a matrix-vector product costs more than the
// weights' streaming. Each output adds its K products in one order whatever
// the column count, the thread count, the tile or the instruction set (16
// interleaved partial sums in k order, then a fixed pairwise reduction), so
// a column gets the same bits alone and in a batch. Elsewhere it is
// ggml_mul_mat.
//
// One DenseProducts per graph, kept as long as the graph: it holds the
// counters its nodes' threads share out the rows with. `spans`, when given,
// must describe `w` and outlive the graph too.
// The product's kernels: ggml's own, and ours for AVX2 with FMA and for
// AVX-512. Both of ours give the same bits.
enum class DenseKernel { ggml, avx2, avx512 };

bool dense_kernel_supported(DenseKernel kernel);
// The fastest kernel this host runs: what DenseProducts takes by default.
DenseKernel best_dense_kernel();

class DenseProducts {
 public:
  DenseProducts();  // best_dense_kernel()
  // A kernel this host does not run becomes ggml's.
  explicit DenseProducts(DenseKernel kernel);
  ~DenseProducts();
  DenseProducts(DenseProducts&&) noexcept;
  DenseProducts& operator=(DenseProducts&&) noexcept;

  ggml_tensor* product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, const DenseRowSpans* spans = nullptr);

  struct Node;

 private:
  DenseKernel kernel_;
  std::vector<std::unique_ptr<Node>> nodes_;
};

// True when DenseProducts::product runs its own kernel for these operands.
bool dense_product_kernel_applies(const ggml_tensor* w, const ggml_tensor* x);

}  // namespace orlay
