// The packed product against double-precision sums of the same operands:
// F16 and F32 weights, row and column panels with remainders, contracted
// sizes off the vector width and past one slice, columns spread over
// batches and strided, uneven thread counts; the same bits for a column
// alone, in a batch and on any thread count; where it stands back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "backend/devices.h"
#include "core/activations.h"
#include "core/packed_product.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "session/session.h"
#include "session/session_graph.h"
#include "testing/reference_kit.h"

namespace {

using namespace orlay;

struct Case {
  std::string name;
  ggml_type type;
  int64_t k, m;
  int64_t n1, n2 = 1, n3 = 1;
  int64_t x_row = 0;  // x's row stride in values, 0 for k (contiguous)
  bool bias = false;
  int64_t among = 0;  // > 0: packed_product_among of that many columns
};

struct Outcome {
  std::vector<float> w;  // the weights as the product sees them (F16 widened)
  std::vector<float> x;  // as stored, with its row stride
  std::vector<float> y;
  std::vector<float> bias;
  int64_t x_row = 0;
  bool own_kernel = false;
  bool fused_bias = false;  // the product's own node adds the bias
};

Outcome run(const Case& c, int32_t threads) {
  BackendSet backends;
  EXPECT_EQ(resolve_backend(ORLAY_BACKEND_CPU, nullptr, "test", backends), ORLAY_OK);
  SessionCore s;
  SessionGraph g(s, backends.backends, "test");
  EXPECT_EQ(g.begin(16, 16), ORLAY_OK);
  Outcome r;
  r.x_row = c.x_row > 0 ? c.x_row : c.k;
  ggml_tensor* w = ggml_new_tensor_2d(g.ctx(), c.type, c.k, c.m);
  ggml_tensor* stored = ggml_new_tensor_4d(g.ctx(), GGML_TYPE_F32, r.x_row, c.n1, c.n2, c.n3);
  ggml_set_input(w);
  ggml_set_input(stored);
  ggml_tensor* x = r.x_row == c.k ? stored
                                  : ggml_view_4d(g.ctx(), stored, c.k, c.n1, c.n2, c.n3, stored->nb[1], stored->nb[2],
                                                 stored->nb[3], 0);
  ggml_tensor* bias = nullptr;
  if (c.bias) {
    bias = ggml_new_tensor_1d(g.ctx(), GGML_TYPE_F32, c.m);
    ggml_set_input(bias);
  }
  ggml_tensor* y = c.among > 0 ? packed_product_among(g.ctx(), w, x, c.among) : packed_product(g.ctx(), w, x, bias);
  r.own_kernel = y->op == GGML_OP_CUSTOM;
  if (c.among == 0) {
    EXPECT_EQ(r.own_kernel, packed_product_applies(w, x));
  }
  r.fused_bias = bias != nullptr && y->op == GGML_OP_CUSTOM && y->src[2] == bias;
  ggml_set_output(y);
  g.expand(y);
  EXPECT_EQ(g.alloc("packed_product"), ORLAY_OK);
  r.w = orlay_testing::random_values(1, static_cast<size_t>(c.k * c.m));
  if (c.type == GGML_TYPE_F16) {
    std::vector<ggml_fp16_t> half(r.w.size());
    ggml_cpu_fp32_to_fp16(r.w.data(), half.data(), static_cast<int64_t>(half.size()));
    ggml_cpu_fp16_to_fp32(half.data(), r.w.data(), static_cast<int64_t>(half.size()));
    ggml_backend_tensor_set(w, half.data(), 0, half.size() * sizeof(ggml_fp16_t));
  } else {
    ggml_backend_tensor_set(w, r.w.data(), 0, r.w.size() * sizeof(float));
  }
  r.x = orlay_testing::random_values(2, static_cast<size_t>(ggml_nelements(stored)));
  ggml_backend_tensor_set(stored, r.x.data(), 0, r.x.size() * sizeof(float));
  if (bias != nullptr) {
    r.bias = orlay_testing::random_values(3, static_cast<size_t>(c.m));
    ggml_backend_tensor_set(bias, r.bias.data(), 0, r.bias.size() * sizeof(float));
  }
  EXPECT_EQ(g.compute(threads), ORLAY_OK);
  EXPECT_EQ(y->ne[0], c.m);
  EXPECT_EQ(y->ne[1], c.n1);
  EXPECT_EQ(y->ne[2], c.n2);
  EXPECT_EQ(y->ne[3], c.n3);
  r.y.resize(static_cast<size_t>(ggml_nelements(y)));
  ggml_backend_tensor_get(y, r.y.data(), 0, r.y.size() * sizeof(float));
  return r;
}

void expect_sums(const Case& c, const Outcome& r) {
  const int64_t n = c.n1 * c.n2 * c.n3;
  int64_t bad = 0;
  for (int64_t j = 0; j < n; ++j) {
    for (int64_t i = 0; i < c.m; ++i) {
      double sum = 0.0;
      double size = 0.0;
      for (int64_t l = 0; l < c.k; ++l) {
        const double p = static_cast<double>(r.w[static_cast<size_t>(i * c.k + l)]) *
                         r.x[static_cast<size_t>(j * r.x_row + l)];
        sum += p;
        size += std::fabs(p);
      }
      const double got = r.y[static_cast<size_t>(j * c.m + i)];
      // F32 sums of F32 products: the columns are not rounded to F16.
      if (!(std::fabs(got - sum) <= 1e-6 * size + 1e-7) && bad++ < 3) {
        ADD_FAILURE() << c.name << ": y[" << j << "][" << i << "] = " << got << ", want " << sum;
      }
    }
  }
  EXPECT_EQ(bad, 0) << c.name;
}

// The kernel's AVX-512 or AVX2 form runs here.
bool kernel_runs_here() { return host_avx512_fma() || host_avx2_fma(); }

TEST(PackedProduct, MatchesDoubleSums) {
  if (!kernel_runs_here()) GTEST_SKIP() << "the kernel needs AVX-512 or AVX2";
  const std::vector<Case> cases = {
      {"F16, panels with tails both ways", GGML_TYPE_F16, 80, 100, 53},
      {"F16, whole panels", GGML_TYPE_F16, 64, 64, 48},
      {"F16, contracted size off the vector width", GGML_TYPE_F16, 37, 70, 50},
      {"F16, past one slice", GGML_TYPE_F16, 1100, 96, 50},
      {"F32 weights", GGML_TYPE_F32, 45, 129, 50},
      // The AVX2 tiles of 16 x 6: a last panel of 26 rows and one of 10
      // columns (a second tile of each), and of 24 rows and 7 columns.
      {"F16, tails past a tile both ways", GGML_TYPE_F16, 70, 90, 58},
      {"F32, tails of whole vectors past a tile", GGML_TYPE_F32, 24, 88, 55},
      {"columns over batches", GGML_TYPE_F16, 48, 64, 8, 3, 2},
      {"columns strided", GGML_TYPE_F16, 40, 72, 25, 2, 1, 56},
      {"more columns than one job holds", GGML_TYPE_F16, 32, 64, 420},
  };
  for (const Case& c : cases) {
    for (const int32_t threads : {1, 3, 7}) {
      SCOPED_TRACE(c.name + ", " + std::to_string(threads) + " threads");
      const Outcome r = run(c, threads);
      EXPECT_TRUE(r.own_kernel);
      expect_sums(c, r);
    }
  }
}

// Every output is one sum in one order: a batch of columns gives each column
// the bits it has in a smaller batch, on any thread count.
TEST(PackedProduct, ColumnsKeepTheirBitsInAnyBatch) {
  if (!kernel_runs_here()) GTEST_SKIP() << "the kernel needs AVX-512 or AVX2";
  const Outcome batch = run({"batch", GGML_TYPE_F16, 600, 130, 300}, 5);  // two chunks
  for (const int64_t n : {int64_t{48}, int64_t{57}}) {
    const Outcome part = run({"part", GGML_TYPE_F16, 600, 130, n}, 1);
    // The first columns are the same values in both (one seed, one layout).
    ASSERT_EQ(std::memcmp(part.x.data(), batch.x.data(), part.x.size() * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(part.y.data(), batch.y.data(), part.y.size() * sizeof(float)), 0) << n << " columns";
  }
  // Fewer columns than the kernel takes alone, as some of the batch's.
  for (const int64_t n : {int64_t{1}, int64_t{5}}) {
    const Outcome part = run({"among", GGML_TYPE_F16, 600, 130, n, 1, 1, 0, false, 300}, 3);
    EXPECT_TRUE(part.own_kernel);
    EXPECT_EQ(std::memcmp(part.y.data(), batch.y.data(), part.y.size() * sizeof(float)), 0) << n << " columns";
  }
  // Among too few columns the product stays ggml's.
  EXPECT_FALSE(run({"among few", GGML_TYPE_F16, 600, 130, 1, 1, 1, 0, false, kPackedMinColumns - 1}, 1).own_kernel);
}

// Without a thread buffer the product reads the weights as stored, in the
// same order: the same bits, past one slice and with tails.
TEST(PackedProduct, WithoutItsBufferGivesTheSameBits) {
  if (!kernel_runs_here()) GTEST_SKIP() << "the kernel needs AVX-512 or AVX2";
  // Row and column tails within a 16 x 6 tile, then past one.
  const std::vector<Case> shapes = {{"unbuffered", GGML_TYPE_F16, 700, 100, 53},
                                    {"unbuffered, tails past a tile", GGML_TYPE_F16, 600, 90, 58}};
  for (Case c : shapes) {
    for (const ggml_type type : {GGML_TYPE_F16, GGML_TYPE_F32}) {
      c.type = type;
      const Outcome packed = run(c, 2);
      packed_product_refuse_buffers_for_tests(true);
      const Outcome plain = run(c, 2);
      packed_product_refuse_buffers_for_tests(false);
      EXPECT_EQ(std::memcmp(packed.y.data(), plain.y.data(), packed.y.size() * sizeof(float)), 0)
          << c.name << ", " << ggml_type_name(type);
    }
  }
}

// A bias is added as the sums are stored: the bits of the sums plus the
// bias, on the last of several slices and with row tails.
TEST(PackedProduct, BiasIsAddedToTheFinishedSums) {
  if (!kernel_runs_here()) GTEST_SKIP() << "the kernel needs AVX-512 or AVX2";
  for (const ggml_type type : {GGML_TYPE_F16, GGML_TYPE_F32}) {
    Case c{"biased", type, 1100, 100, 53};
    const Outcome plain = run(c, 3);
    c.bias = true;
    const Outcome biased = run(c, 3);
    EXPECT_TRUE(biased.fused_bias);
    int64_t bad = 0;
    for (int64_t j = 0; j < c.n1; ++j) {
      for (int64_t i = 0; i < c.m; ++i) {
        const size_t at = static_cast<size_t>(j * c.m + i);
        const float want = plain.y[at] + biased.bias[static_cast<size_t>(i)];
        if (std::memcmp(&biased.y[at], &want, sizeof(float)) != 0 && bad++ < 3) {
          ADD_FAILURE() << ggml_type_name(type) << ": y[" << j << "][" << i << "] = " << biased.y[at] << ", want "
                        << want;
        }
      }
    }
    EXPECT_EQ(bad, 0) << ggml_type_name(type);
    packed_product_refuse_buffers_for_tests(true);
    const Outcome unbuffered = run(c, 2);
    packed_product_refuse_buffers_for_tests(false);
    EXPECT_EQ(std::memcmp(unbuffered.y.data(), biased.y.data(), biased.y.size() * sizeof(float)), 0)
        << ggml_type_name(type) << " without buffers";
  }
}

TEST(PackedProduct, StandsBackWhereItDoesNotApply) {
  ggml_init_params p = {64 * ggml_tensor_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(p);
  ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 64, 64);
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 48);
  set_host_activations(true);
  EXPECT_EQ(packed_product_applies(w, x), kernel_runs_here());
  EXPECT_FALSE(packed_product_applies(w, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 47)));
  EXPECT_FALSE(packed_product_applies(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 64, 63), x));
  EXPECT_FALSE(packed_product_applies(ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, 64, 64), x));
  EXPECT_FALSE(packed_product_applies(w, ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 64, 48)));
  EXPECT_FALSE(packed_product_applies(ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 64, 64, 2), x));
  // Columns read along a stride other than one value.
  ggml_tensor* wide = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 48, 64);
  EXPECT_FALSE(packed_product_applies(w, ggml_transpose(ctx, wide)));
  set_host_activations(false);
  EXPECT_FALSE(packed_product_applies(w, x));
  EXPECT_EQ(packed_product(ctx, w, x)->op, GGML_OP_MUL_MAT);
  set_host_activations(true);
  ggml_free(ctx);
}

}  // namespace
