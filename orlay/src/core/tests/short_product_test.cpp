// The short-contraction product against double-precision sums of the same
// operands: column chunks and row tiles with remainders, batches of heads, a
// broadcast over the batches, strided rows of b, a read through views,
// uneven thread counts; the
// same bits for a row alone and in a batch; the tile's bits, one fma chain
// per output; where it stands back for ggml's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "backend/devices.h"
#include "core/activations.h"
#include "core/short_product.h"
#include "core/short_tile.h"
#include "ggml-backend.h"
#include "session/session.h"
#include "session/session_graph.h"

namespace {

using namespace orlay;

struct Case {
  std::string name;
  int64_t k, m, n;
  int64_t a2, a3, b2, b3;
  int64_t b_row = 0;  // b's row stride in values, 0 for k (contiguous)
  // How a is read: as stored; as a view of heads interleaved in the rows
  // ([K, M, A2] out of [K, A2, M], as attention's keys are); transposed
  // ([K, M] out of [M, K], values not adjacent).
  enum class A { stored, heads_interleaved, transposed } a_view = A::stored;
};

std::vector<float> values(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(count);
  for (float& x : v) x = u(rng);
  return v;
}

struct Outcome {
  std::vector<float> a, b, y;  // b as stored, with its row stride
  int64_t b_row = 0;
  bool own_kernel = false;
};

Outcome run(const Case& c, int32_t threads) {
  BackendSet backends;
  EXPECT_EQ(resolve_backend(ORLAY_BACKEND_CPU, nullptr, "test", backends), ORLAY_OK);
  SessionCore s;
  SessionGraph g(s, backends.backends, "test");
  EXPECT_EQ(g.begin(16, 16), ORLAY_OK);
  Outcome r;
  r.b_row = c.b_row > 0 ? c.b_row : c.k;
  ggml_tensor* a_stored = nullptr;
  ggml_tensor* a = nullptr;
  switch (c.a_view) {
    case Case::A::stored:
      a = a_stored = ggml_new_tensor_4d(g.ctx(), GGML_TYPE_F32, c.k, c.m, c.a2, c.a3);
      break;
    case Case::A::heads_interleaved:
      a_stored = ggml_new_tensor_4d(g.ctx(), GGML_TYPE_F32, c.k, c.a2, c.m, c.a3);
      a = ggml_permute(g.ctx(), a_stored, 0, 2, 1, 3);
      break;
    case Case::A::transposed:
      a_stored = ggml_new_tensor_4d(g.ctx(), GGML_TYPE_F32, c.m, c.k, c.a2, c.a3);
      a = ggml_transpose(g.ctx(), a_stored);
      break;
  }
  ggml_tensor* stored = ggml_new_tensor_4d(g.ctx(), GGML_TYPE_F32, r.b_row, c.n, c.b2, c.b3);
  ggml_set_input(a_stored);
  ggml_set_input(stored);
  ggml_tensor* b = r.b_row == c.k ? stored
                                  : ggml_view_4d(g.ctx(), stored, c.k, c.n, c.b2, c.b3, stored->nb[1], stored->nb[2],
                                                 stored->nb[3], 0);
  r.own_kernel = short_product_applies(a, b);
  ggml_tensor* y = short_product(g.ctx(), a, b);
  ggml_set_output(y);
  g.expand(y);
  EXPECT_EQ(g.alloc("short_product"), ORLAY_OK);
  // r.a in a's logical order [a3][a2][m][k]; the stored tensor gets it laid
  // out as its view reads it.
  r.a = values(static_cast<size_t>(ggml_nelements(a_stored)), 1);
  std::vector<float> laid(r.a.size());
  for (int64_t i3 = 0; i3 < c.a3; ++i3) {
    for (int64_t i2 = 0; i2 < c.a2; ++i2) {
      for (int64_t i = 0; i < c.m; ++i) {
        for (int64_t l = 0; l < c.k; ++l) {
          const size_t at = static_cast<size_t>(((i3 * c.a2 + i2) * c.m + i) * c.k + l);
          size_t to = at;
          if (c.a_view == Case::A::heads_interleaved) {
            to = static_cast<size_t>(((i3 * c.m + i) * c.a2 + i2) * c.k + l);
          } else if (c.a_view == Case::A::transposed) {
            to = static_cast<size_t>(((i3 * c.a2 + i2) * c.k + l) * c.m + i);
          }
          laid[to] = r.a[at];
        }
      }
    }
  }
  r.b = values(static_cast<size_t>(ggml_nelements(stored)), 2);
  ggml_backend_tensor_set(a_stored, laid.data(), 0, laid.size() * sizeof(float));
  ggml_backend_tensor_set(stored, r.b.data(), 0, r.b.size() * sizeof(float));
  EXPECT_EQ(g.compute(threads), ORLAY_OK);
  EXPECT_EQ(y->ne[0], c.m);
  EXPECT_EQ(y->ne[1], c.n);
  EXPECT_EQ(y->ne[2], c.b2);
  EXPECT_EQ(y->ne[3], c.b3);
  r.y.resize(static_cast<size_t>(ggml_nelements(y)));
  ggml_backend_tensor_get(y, r.y.data(), 0, r.y.size() * sizeof(float));
  return r;
}

void expect_sums(const Case& c, const Outcome& r) {
  int64_t bad = 0;
  for (int64_t i3 = 0; i3 < c.b3; ++i3) {
    for (int64_t i2 = 0; i2 < c.b2; ++i2) {
      const int64_t a_batch = (i3 / (c.b3 / c.a3)) * c.a2 + i2 / (c.b2 / c.a2);
      const int64_t b_batch = i3 * c.b2 + i2;
      for (int64_t j = 0; j < c.n; ++j) {
        for (int64_t i = 0; i < c.m; ++i) {
          double sum = 0.0;
          double size = 0.0;
          for (int64_t l = 0; l < c.k; ++l) {
            const double p = static_cast<double>(r.a[static_cast<size_t>((a_batch * c.m + i) * c.k + l)]) *
                             r.b[static_cast<size_t>((b_batch * c.n + j) * r.b_row + l)];
            sum += p;
            size += std::fabs(p);
          }
          const double got = r.y[static_cast<size_t>((b_batch * c.n + j) * c.m + i)];
          if (!(std::fabs(got - sum) <= 1e-6 * size + 1e-7) && bad++ < 3) {
            ADD_FAILURE() << c.name << ": y[" << i3 << "][" << i2 << "][" << j << "][" << i << "] = " << got
                          << ", want " << sum;
          }
        }
      }
    }
  }
  EXPECT_EQ(bad, 0) << c.name;
}

// The kernel's vector forms: AVX-512 with FMA, else AVX2 with FMA and F16C.
bool host_kernel() {
  return __builtin_cpu_supports("fma") &&
         (__builtin_cpu_supports("avx512f") || (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c")));
}

TEST(ShortProduct, MatchesDoubleSums) {
  if (!host_kernel()) GTEST_SKIP() << "the kernel needs AVX-512 or AVX2";
  const std::vector<Case> cases = {
      {"positions over queries, tails in both", 64, 131, 70, 1, 1, 1, 1},
      {"one chunk, one tile", 64, 64, 4, 1, 1, 1, 1},
      {"narrow rows, odd length", 37, 19, 6, 1, 1, 1, 1},
      {"the longest contraction", 128, 80, 9, 1, 1, 1, 1},
      {"heads as batches", 64, 100, 33, 4, 1, 4, 1},
      {"rows broadcast over batches", 32, 48, 10, 1, 1, 3, 2},
      {"b's rows strided", 64, 40, 11, 2, 1, 2, 1, 96},
      {"a's rows read through a view of interleaved heads", 64, 150, 13, 3, 1, 3, 1, 0,
       Case::A::heads_interleaved},
      {"a transposed, copied first", 48, 70, 9, 2, 1, 2, 1, 0, Case::A::transposed},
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

// Every output is one sum in one order: a batch of rows gives each row the
// bits it has alone, on any thread count.
TEST(ShortProduct, RowsInABatchKeepTheirBitsAlone) {
  if (!host_kernel()) GTEST_SKIP() << "the kernel needs AVX-512 or AVX2";
  const Outcome batch = run({"batch", 64, 131, 70, 1, 1, 1, 1}, 3);
  for (const int64_t n : {int64_t{4}, int64_t{7}}) {
    const Outcome part = run({"part", 64, 131, n, 1, 1, 1, 1}, 1);
    // The first rows of b are the same values in both (one seed, one layout).
    ASSERT_EQ(std::memcmp(part.b.data(), batch.b.data(), part.b.size() * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(part.y.data(), batch.y.data(), part.y.size() * sizeof(float)), 0) << n << " rows";
  }
}

#if defined(__x86_64__)
// The tile the processor runs against one std::fma chain per output, from
// zero in k order: the AVX-512 and AVX2 forms both give these bits. Every
// width across the AVX2 form's strips of 24 and its 8-lane tails, every row
// count; nothing written past the width.
TEST(ShortProduct, TileOutputsAreKOrderedFmaSumsFromZero) {
  if (!host_kernel()) GTEST_SKIP() << "the kernel needs AVX-512 or AVX2";
  constexpr int64_t kK = 37, kLdx = 41, kLdy = 70, kPanelRow = 80;
  const std::vector<float> x = values(static_cast<size_t>(4 * kLdx), 3);
  const std::vector<float> in = values(static_cast<size_t>(kK * kPanelRow), 4);
  alignas(64) float panel[kK * kPanelRow];
  std::memcpy(panel, in.data(), sizeof(panel));
  const float kUntouched = 1234.5f;
  for (int64_t rows = 1; rows <= 4; ++rows) {
    for (int64_t width = 1; width <= short_tile::kWidth; ++width) {
      std::vector<float> y(static_cast<size_t>(4 * kLdy), kUntouched);
      if (host_avx512_fma()) {
        short_tile::tile_rows(rows, panel, kPanelRow, x.data(), kLdx, y.data(), kLdy, kK, width);
      } else {
        short_tile::tile_rows8(rows, panel, kPanelRow, x.data(), kLdx, y.data(), kLdy, kK, width);
      }
      int64_t bad = 0;
      for (int64_t r = 0; r < 4; ++r) {
        for (int64_t j = 0; j < kLdy; ++j) {
          float want = kUntouched;
          if (r < rows && j < width) {
            want = 0.0f;
            for (int64_t l = 0; l < kK; ++l) want = std::fma(panel[l * kPanelRow + j], x[r * kLdx + l], want);
          }
          const float got = y[static_cast<size_t>(r * kLdy + j)];
          if (std::memcmp(&got, &want, sizeof(float)) != 0 && bad++ < 3) {
            ADD_FAILURE() << rows << " rows, width " << width << ": y[" << r << "][" << j << "] = " << got
                          << ", want " << want;
          }
        }
      }
      EXPECT_EQ(bad, 0) << rows << " rows, width " << width;
    }
  }
}
#endif

TEST(ShortProduct, StandsBackWhereItDoesNotApply) {
  ggml_init_params p = {64 * ggml_tensor_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(p);
  ggml_tensor* a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 48);
  ggml_tensor* b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 40);
  set_host_activations(true);
  EXPECT_EQ(short_product_applies(a, b), host_kernel());
  EXPECT_FALSE(short_product_applies(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 129, 48),
                                     ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 129, 40)));
  EXPECT_FALSE(short_product_applies(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 64, 48), b));
  EXPECT_FALSE(short_product_applies(a, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 3)));
  EXPECT_FALSE(short_product_applies(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 15), b));
  // b read along a stride other than one value.
  ggml_tensor* wide = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 40, 64);
  EXPECT_FALSE(short_product_applies(a, ggml_transpose(ctx, wide)));
  set_host_activations(false);
  EXPECT_FALSE(short_product_applies(a, b));
  EXPECT_EQ(short_product(ctx, a, b)->op, GGML_OP_MUL_MAT);
  set_host_activations(true);
  ggml_free(ctx);
}

}  // namespace
