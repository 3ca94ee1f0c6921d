// The dense product: the product against a double-precision reference over
// shapes that cross every tile and chunk edge, one order of sums whatever
// the column count, the threads, the skipped zero chunks or the instruction
// set, and the spans.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "backend/devices.h"
#include "backend/teardown.h"
#include "core/dense_product.h"
#include "ggml-backend.h"
#include "session/session.h"
#include "session/session_graph.h"

namespace {

using namespace orlay;

// The sizes of one product: `k` is the length of a weight row and of an input column, and the
// output holds `rows` values for each of `columns` columns.
struct Shape {
  int64_t k;
  int64_t rows;
  int64_t columns;
};

// Values in [-1, 1) from a seed; deterministic across runs.
float value(uint64_t& state) {
  // The state advances in place and wraps modulo 2^64. The value comes from the upper 32 bits,
  // since the low bits of such a generator repeat after short periods.
  state = state * 6364136223846793005ull + 1442695040888963407ull;
  return static_cast<float>(static_cast<int32_t>(state >> 32)) / 2147483648.0f;
}

// A weight matrix in the model's CPU buffer, as a family's load leaves it;
// `banded` zeroes all but a band of each row, as a convolution's dense matrix.
struct Matrix {
  Matrix(int64_t k, int64_t rows, uint64_t seed, bool banded) : k(k), rows(rows) {
    // The checks here and in run() are EXPECT because gtest's ASSERT macros return void, which a
    // constructor or a function with a result cannot do.
    EXPECT_EQ(resolve_backend(ORLAY_BACKEND_CPU, nullptr, "test", backends), ORLAY_OK);
    // The context holds tensor headers only (no_alloc is true); the weight's data lives in
    // `buffer`, allocated below.
    const ggml_init_params init = {ggml_tensor_overhead() * 2, nullptr, true};
    ctx = ggml_init(init);
    w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k, rows);
    buffer = ggml_backend_alloc_ctx_tensors(ctx, backends.primary);
    values.resize(static_cast<size_t>(k * rows));
    for (int64_t r = 0; r < rows; ++r) {
      // The band starts 7 columns further on each row, modulo k, and is cut at the row's end
      // instead of wrapping. With k 37, row 6 keeps columns 5 to 17, while row 5 starts at 35 and
      // keeps only 35 and 36.
      const int64_t band_first = banded ? (r * 7) % k : 0;
      const int64_t band_end = banded ? std::min(k, band_first + k / 3 + 1) : k;
      for (int64_t i = 0; i < k; ++i) {
        // A value is drawn outside the band too, so banded and dense matrices of one seed agree
        // wherever the band keeps a value.
        const float v = value(seed);
        values[static_cast<size_t>(r * k + i)] = i >= band_first && i < band_end ? v : 0.0f;
      }
    }
    ggml_backend_tensor_set(w, values.data(), 0, values.size() * sizeof(float));
    // The spans describe `values` as uploaded just above. A test that edits `values` has to upload
    // them and compute the spans again.
    spans = dense_row_spans(values.data(), k, rows);
  }
  // The body runs before the members are destroyed, so the buffer is released while `backends`
  // still exists.
  ~Matrix() {
    ggml_free(ctx);
    buffer_free_guarded(buffer);
  }
  int64_t k;
  int64_t rows;
  BackendSet backends;
  ggml_context* ctx = nullptr;
  ggml_tensor* w = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  std::vector<float> values;
  DenseRowSpans spans;
};

std::vector<float> columns_of(int64_t k, int64_t n, uint64_t seed) {
  std::vector<float> x(static_cast<size_t>(k * n));
  for (float& v : x) v = value(seed);
  return x;
}

// y = W x through a graph on `threads` threads with `kernel`.
// `before`: inputs the same graph computes first.
std::vector<float> run(SessionCore& s, const Matrix& m, const std::vector<float>& x, int64_t n, int32_t threads,
                       DenseKernel kernel = best_dense_kernel(), bool with_spans = true,
                       const std::vector<std::vector<float>>& before = {}) {
  // Each call builds its own graph, so two calls share only the session, the matrix and its spans.
  SessionGraph g(s, m.backends.backends, "test");
  EXPECT_EQ(g.begin(8, 16), ORLAY_OK);
  ggml_tensor* in = ggml_new_tensor_2d(g.ctx(), GGML_TYPE_F32, m.k, n);
  ggml_set_input(in);
  DenseProducts products(kernel);
  ggml_tensor* y = products.product(g.ctx(), m.w, in, with_spans ? &m.spans : nullptr);
  // Marking the result as an output keeps the graph allocator from reusing its memory before it is
  // read back.
  ggml_set_output(y);
  g.expand(y);
  EXPECT_EQ(g.alloc("product"), ORLAY_OK);
  // The earlier results are overwritten unread; only the product of `x`, computed last on the same
  // graph, is returned.
  for (const std::vector<float>& earlier : before) {
    ggml_backend_tensor_set(in, earlier.data(), 0, earlier.size() * sizeof(float));
    EXPECT_EQ(g.compute(threads), ORLAY_OK);
  }
  ggml_backend_tensor_set(in, x.data(), 0, x.size() * sizeof(float));
  EXPECT_EQ(g.compute(threads), ORLAY_OK);
  std::vector<float> out(static_cast<size_t>(m.rows * n));
  ggml_backend_tensor_get(y, out.data(), 0, out.size() * sizeof(float));
  return out;
}

std::vector<float> column(const std::vector<float>& x, int64_t k, int64_t c) {
  return {x.begin() + c * k, x.begin() + (c + 1) * k};
}

std::string text(const Shape& s) {
  return "k " + std::to_string(s.k) + " rows " + std::to_string(s.rows) + " columns " + std::to_string(s.columns);
}

// Chunk tails (k not a multiple of 16), row tails past the 8- and 4-row
// tiles, column tails and more columns than one cache chunk.
const Shape kShapes[] = {
    {16, 8, 1}, {544, 512, 1}, {37, 13, 3}, {5, 3, 2}, {128, 21, 7}, {200, 64, 33}, {1, 1, 1}, {97, 9, 4},
};

// Largest distance of y from the double-precision product of m and x.
double worst_error(const Matrix& m, const std::vector<float>& x, int64_t n, const std::vector<float>& y) {
  // `y` stores a column's rows together, so row r of column c is at c * rows + r. The product of
  // two floats is exact in double, which leaves only the additions to round.
  double worst = 0.0;
  for (int64_t c = 0; c < n; ++c) {
    for (int64_t r = 0; r < m.rows; ++r) {
      double expected = 0.0;
      for (int64_t i = 0; i < m.k; ++i) {
        expected +=
            static_cast<double>(m.values[static_cast<size_t>(r * m.k + i)]) * x[static_cast<size_t>(c * m.k + i)];
      }
      worst = std::max(worst, std::fabs(y[static_cast<size_t>(c * m.rows + r)] - expected));
    }
  }
  return worst;
}

TEST(DenseProduct, EachKernelMatchesTheReferenceAndOursGiveTheSameBits) {
  // Shape {37, 13, 3}, for one, has two whole chunks and 5 values over in k, and 13 rows, which
  // are a tile of 8, a tile of 4 and a single row.
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(text(shape));
    for (bool banded : {false, true}) {
      const Matrix m(shape.k, shape.rows, 11, banded);
      const std::vector<float> x = columns_of(shape.k, shape.columns, 29);
      SessionCore s;
      // Each kernel this host runs; ggml's too, as a check of the reference.
      std::vector<std::vector<float>> ours;
      for (DenseKernel kernel : {DenseKernel::ggml, DenseKernel::avx2, DenseKernel::avx512}) {
        if (!dense_kernel_supported(kernel)) continue;
        const std::vector<float> y = run(s, m, x, shape.columns, 2, kernel);
        // The bound grows with the square root of the number of terms: 1e-5 for k 1, about 2.3e-4
        // for k 544.
        EXPECT_LE(worst_error(m, x, shape.columns, y), 1e-5 * std::sqrt(shape.k))
            << (banded ? "banded" : "dense") << ", kernel " << static_cast<int>(kernel);
        // ggml's kernel is held to the error bound only, as it need not add in the same order as
        // ours.
        if (kernel != DenseKernel::ggml) ours.push_back(y);
      }
      // With fewer than two of our kernels on this host the loop body does not run, so `ours[0]`
      // is not read when the list is empty.
      for (size_t i = 1; i < ours.size(); ++i) EXPECT_EQ(ours[i], ours[0]) << "AVX2 and AVX-512 differ";
    }
  }
}

TEST(DenseProduct, AColumnGetsTheSameBitsAloneInABatchOnAnyThreadsAndWithoutSpans) {
  const Shape shape{544, 77, 37};
  const Matrix m(shape.k, shape.rows, 3, true);
  const std::vector<float> x = columns_of(shape.k, shape.columns, 5);
  SessionCore s;
  // The baseline for every comparison below: one thread, the best kernel, spans in use, one run of
  // the graph.
  const std::vector<float> batch = run(s, m, x, shape.columns, 1);
  EXPECT_EQ(run(s, m, x, shape.columns, 4), batch) << "4 threads";
  // Other seeds than `x`, so a result left over from an earlier run would not match `batch`.
  const std::vector<std::vector<float>> earlier = {columns_of(shape.k, shape.columns, 6),
                                                   columns_of(shape.k, shape.columns, 7)};
  EXPECT_EQ(run(s, m, x, shape.columns, 3, best_dense_kernel(), true, earlier), batch)
      << "3 threads, the graph's third run: its rows are shared out afresh";
  // Each band is at most 182 of 544 values, so the spans leave out many chunks. Reading those as
  // well only adds zero products, which must not change a sum.
  EXPECT_EQ(run(s, m, x, shape.columns, 1, best_dense_kernel(), false), batch) << "every chunk read";
  for (int64_t c : {int64_t{0}, int64_t{1}, int64_t{32}, shape.columns - 1}) {
    const std::vector<float> alone = run(s, m, column(x, shape.k, c), 1, 1);
    // Column 32, for one, is values 2464 up to 2541 of the batch, 77 rows from 32 * 77.
    const std::vector<float> expected(batch.begin() + c * shape.rows, batch.begin() + (c + 1) * shape.rows);
    EXPECT_EQ(alone, expected) << "column " << c << " alone";
  }
}

TEST(DenseProduct, RowsOfZerosGiveZeros) {
  Matrix m(64, 12, 7, false);
  // The middle group of four rows is zero; its span is empty.
  for (int64_t i = 4 * 64; i < 8 * 64; ++i) m.values[static_cast<size_t>(i)] = 0.0f;
  // The backend's copy and the spans both date from the constructor, so both are renewed after the
  // edit.
  ggml_backend_tensor_set(m.w, m.values.data(), 0, m.values.size() * sizeof(float));
  m.spans = dense_row_spans(m.values.data(), m.k, m.rows);
  EXPECT_EQ(m.spans.end[1], 0);
  const std::vector<float> x = columns_of(64, 2, 9);
  SessionCore s;
  const std::vector<float> y = run(s, m, x, 2, 2);
  for (int64_t c = 0; c < 2; ++c)
    for (int64_t r = 4; r < 8; ++r) EXPECT_EQ(y[static_cast<size_t>(c * 12 + r)], 0.0f) << r;
  // A non-zero row outside the group shows that the zeros above are not just an output that was
  // never written.
  EXPECT_NE(y[0], 0.0f);
}

TEST(DenseProduct, SpansCoverTheNonZeroChunksOfEachRowGroup) {
  // Five rows of 40 values (chunks [0,16) [16,32) [32,40)): groups {0..3}, {4}.
  std::vector<float> w(5 * 40, 0.0f);
  // A value's chunk is its column divided by 16: 17 and 20 fall in chunk 1, 39 in the short chunk
  // 2. The group's span is the union over its rows, chunks 1 up to but not including 3.
  w[0 * 40 + 17] = 1.0f;  // row 0, chunk 1
  w[2 * 40 + 39] = 2.0f;  // row 2, chunk 2
  w[3 * 40 + 20] = 3.0f;  // row 3, chunk 1
  const DenseRowSpans spans = dense_row_spans(w.data(), 40, 5);
  ASSERT_EQ(spans.first.size(), 2u);
  EXPECT_EQ(spans.first[0], 1);
  EXPECT_EQ(spans.end[0], 3);
  EXPECT_EQ(spans.first[1], 0) << "an all-zero group";
  EXPECT_EQ(spans.end[1], 0);
  // `first` is 0 for an empty group and for one starting at chunk 0; `end` tells them apart, going
  // from 0 to 1 here.
  w[4 * 40 + 0] = -1.0f;
  const DenseRowSpans again = dense_row_spans(w.data(), 40, 5);
  EXPECT_EQ(again.first[1], 0);
  EXPECT_EQ(again.end[1], 1);
}

TEST(DenseProduct, SpansOfAnotherShapeAreIgnored) {
  const Matrix m(48, 8, 13, true);
  const Matrix other(48, 12, 13, true);  // three groups where m has two
  const std::vector<float> x = columns_of(48, 1, 17);
  SessionCore s;
  const std::vector<float> right = run(s, m, x, 1, 1);
  // The graph is built by hand because run() can pass only the matrix's own spans or none.
  SessionGraph g(s, m.backends.backends, "test");
  ASSERT_EQ(g.begin(8, 16), ORLAY_OK);
  ggml_tensor* in = ggml_new_tensor_2d(g.ctx(), GGML_TYPE_F32, 48, 1);
  ggml_set_input(in);
  DenseProducts products;
  ggml_tensor* y = products.product(g.ctx(), m.w, in, &other.spans);
  g.expand(y);
  ASSERT_EQ(g.alloc("product"), ORLAY_OK);
  ggml_backend_tensor_set(in, x.data(), 0, x.size() * sizeof(float));
  ASSERT_EQ(g.compute(1), ORLAY_OK);
  std::vector<float> out(8);
  ggml_backend_tensor_get(y, out.data(), 0, out.size() * sizeof(float));
  EXPECT_EQ(out, right);
}

TEST(DenseProduct, AgreesWithGgmlsProduct) {
  const Matrix m(300, 40, 19, false);
  const std::vector<float> x = columns_of(300, 6, 23);
  SessionCore s;
  const std::vector<float> ours = run(s, m, x, 6, 2);
  const std::vector<float> ggml = run(s, m, x, 6, 2, DenseKernel::ggml);
  ASSERT_EQ(ours.size(), ggml.size());
  // A tolerance, not equal bits, since the two products may round their sums differently.
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_NEAR(ours[i], ggml[i], 1e-4) << i;
}

TEST(DenseProduct, TheHostsKernelRuns) {
  const Matrix m(32, 4, 1, false);
  const ggml_init_params init = {ggml_tensor_overhead() * 4, nullptr, true};
  ggml_context* ctx = ggml_init(init);
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 32, 2);
  DenseProducts products;
  // Only the node's op is looked at; nothing is computed, so `x` needs no data.
  EXPECT_EQ(products.product(ctx, m.w, x)->op,
            best_dense_kernel() == DenseKernel::ggml ? GGML_OP_MUL_MAT : GGML_OP_CUSTOM);
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    EXPECT_NE(best_dense_kernel(), DenseKernel::ggml);
  }
  // AVX-512 has to win even where AVX2 is supported as well.
  if (__builtin_cpu_supports("avx512f")) {
    EXPECT_EQ(best_dense_kernel(), DenseKernel::avx512);
  }
#endif
  DenseProducts ggml(DenseKernel::ggml);
  EXPECT_EQ(ggml.product(ctx, m.w, x)->op, GGML_OP_MUL_MAT);
  ggml_free(ctx);
}

TEST(DenseProduct, OtherOperandsFallBackToGgml) {
  // F16 weights are not the kernel's: the product is ggml's.
  BackendSet backends;
  ASSERT_EQ(resolve_backend(ORLAY_BACKEND_CPU, nullptr, "test", backends), ORLAY_OK);
  const ggml_init_params init = {ggml_tensor_overhead() * 4, nullptr, true};
  ggml_context* ctx = ggml_init(init);
  ggml_tensor* w16 = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 32, 4);
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 32, 2);
  // This allocates the two tensors made so far. The weight has CPU storage as in Matrix, which
  // leaves its F16 type as the difference.
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backends.primary);
  EXPECT_FALSE(dense_product_kernel_applies(w16, x));
  DenseProducts products;
  EXPECT_EQ(products.product(ctx, w16, x)->op, GGML_OP_MUL_MAT);
  ggml_free(ctx);
  buffer_free_guarded(buffer);
}

}  // namespace
