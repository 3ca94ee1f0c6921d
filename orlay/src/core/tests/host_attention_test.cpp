// Host attention against double-precision softmax attention over the same
// operands: key panels and query groups with remainders, heads and batches,
// a bias of F32 or F16 values broadcast over heads with masked keys, q, k and
// v read through views of interleaved heads, uneven thread counts, and the
// three-pass form without buffers; the same bits for a query alone and among
// others; where it stands back for ggml's flash attention.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "backend/devices.h"
#include "core/activations.h"
#include "core/host_attention.h"
#include "core/vector_exp.h"
#include "ggml-backend.h"
#include "session/session.h"
#include "session/session_graph.h"

namespace {

using namespace orlay;

struct Case {
  std::string name;
  int64_t d, dv, tq, tk, heads, batch;
  enum class Bias { none, f32, f16 } bias = Bias::none;
  int64_t bias_heads = 1;   // 1 (broadcast) or `heads`
  bool interleaved = false;  // q, k, v as views [D, T, H] of [D, H, T]
  bool one_hot_values = false;  // v[j][e] = 1 where e = j, else 0: y holds the weights
};

std::vector<float> values(size_t count, uint32_t seed, float range) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-range, range);
  std::vector<float> v(count);
  for (float& x : v) x = u(rng);
  return v;
}

struct Outcome {
  std::vector<float> q, k, v, bias, y;  // logical order: [b][h][t][d], bias [b][h][tq][tk]
  bool own_kernel = false;
};

// Values in logical order [b][h][t][d] laid out as the tensor stores them.
std::vector<float> laid_out(const std::vector<float>& logical, int64_t d, int64_t t, int64_t h, int64_t b,
                            bool interleaved) {
  if (!interleaved) return logical;
  std::vector<float> out(logical.size());
  for (int64_t ib = 0; ib < b; ++ib)
    for (int64_t ih = 0; ih < h; ++ih)
      for (int64_t it = 0; it < t; ++it)
        for (int64_t id = 0; id < d; ++id) {
          out[static_cast<size_t>(((ib * t + it) * h + ih) * d + id)] =
              logical[static_cast<size_t>(((ib * h + ih) * t + it) * d + id)];
        }
  return out;
}

Outcome run(const Case& c, int32_t threads, float scale) {
  BackendSet backends;
  EXPECT_EQ(resolve_backend(ORLAY_BACKEND_CPU, nullptr, "test", backends), ORLAY_OK);
  SessionCore s;
  SessionGraph g(s, backends.backends, "test");
  EXPECT_EQ(g.begin(16, 16), ORLAY_OK);
  ggml_context* ctx = g.ctx();
  Outcome r;
  auto input = [&](int64_t d, int64_t t, ggml_tensor** stored) {
    if (!c.interleaved) {
      *stored = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, d, t, c.heads, c.batch);
      ggml_set_input(*stored);
      return *stored;
    }
    *stored = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, d, c.heads, t, c.batch);
    ggml_set_input(*stored);
    return ggml_permute(ctx, *stored, 0, 2, 1, 3);
  };
  ggml_tensor *qs = nullptr, *ks = nullptr, *vs = nullptr;
  ggml_tensor* q = input(c.d, c.tq, &qs);
  ggml_tensor* k = input(c.d, c.tk, &ks);
  ggml_tensor* v = input(c.dv, c.tk, &vs);
  ggml_tensor* bias = nullptr;
  if (c.bias != Case::Bias::none) {
    bias = ggml_new_tensor_4d(ctx, c.bias == Case::Bias::f16 ? GGML_TYPE_F16 : GGML_TYPE_F32, c.tk, c.tq,
                              c.bias_heads, 1);
    ggml_set_input(bias);
  }
  r.own_kernel = host_attention_applies(q, k, v, bias);
  ggml_tensor* y = host_attention(ctx, q, k, v, bias, scale);
  ggml_set_output(y);
  g.expand(y);
  EXPECT_EQ(g.alloc("host_attention"), ORLAY_OK);
  r.q = values(static_cast<size_t>(c.d * c.tq * c.heads * c.batch), 1, 1.0f);
  r.k = values(static_cast<size_t>(c.d * c.tk * c.heads * c.batch), 2, 1.0f);
  r.v = values(static_cast<size_t>(c.dv * c.tk * c.heads * c.batch), 3, 1.0f);
  if (c.one_hot_values) {
    for (size_t i = 0; i < r.v.size(); ++i) {
      const auto j = static_cast<int64_t>(i) / c.dv % c.tk;
      r.v[i] = static_cast<int64_t>(i) % c.dv == j ? 1.0f : 0.0f;
    }
  }
  const auto set = [](ggml_tensor* t, const std::vector<float>& x) {
    ggml_backend_tensor_set(t, x.data(), 0, x.size() * sizeof(float));
  };
  set(qs, laid_out(r.q, c.d, c.tq, c.heads, c.batch, c.interleaved));
  set(ks, laid_out(r.k, c.d, c.tk, c.heads, c.batch, c.interleaved));
  set(vs, laid_out(r.v, c.dv, c.tk, c.heads, c.batch, c.interleaved));
  if (bias != nullptr) {
    r.bias = values(static_cast<size_t>(c.tk * c.tq * c.bias_heads), 4, 2.0f);
    // Masked keys: every third key of even queries, and every key of query 1.
    for (int64_t h = 0; h < c.bias_heads; ++h)
      for (int64_t t = 0; t < c.tq; ++t)
        for (int64_t j = 0; j < c.tk; ++j) {
          if ((t % 2 == 0 && j % 3 == 0) || t == 1) {
            r.bias[static_cast<size_t>((h * c.tq + t) * c.tk + j)] = -std::numeric_limits<float>::infinity();
          }
        }
    if (c.bias == Case::Bias::f16) {
      std::vector<ggml_fp16_t> h(r.bias.size());
      for (size_t i = 0; i < h.size(); ++i) {
        h[i] = ggml_fp32_to_fp16(r.bias[i]);
        r.bias[i] = ggml_fp16_to_fp32(h[i]);
      }
      ggml_backend_tensor_set(bias, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
    } else {
      set(bias, r.bias);
    }
  }
  EXPECT_EQ(g.compute(threads), ORLAY_OK);
  EXPECT_EQ(y->ne[0], c.dv);
  EXPECT_EQ(y->ne[1], c.heads);
  EXPECT_EQ(y->ne[2], c.tq);
  EXPECT_EQ(y->ne[3], c.batch);
  r.y.resize(static_cast<size_t>(ggml_nelements(y)));
  ggml_backend_tensor_get(y, r.y.data(), 0, r.y.size() * sizeof(float));
  return r;
}

void expect_attention(const Case& c, const Outcome& r, float scale) {
  int64_t bad = 0;
  std::vector<double> s(static_cast<size_t>(c.tk));
  for (int64_t b = 0; b < c.batch; ++b)
    for (int64_t h = 0; h < c.heads; ++h)
      for (int64_t t = 0; t < c.tq; ++t) {
        double m = -std::numeric_limits<double>::infinity();
        for (int64_t j = 0; j < c.tk; ++j) {
          double dot = 0.0;
          for (int64_t d = 0; d < c.d; ++d) {
            dot += static_cast<double>(r.q[static_cast<size_t>(((b * c.heads + h) * c.tq + t) * c.d + d)]) *
                   r.k[static_cast<size_t>(((b * c.heads + h) * c.tk + j) * c.d + d)];
          }
          double x = dot * scale;
          if (!r.bias.empty()) x += r.bias[static_cast<size_t>(((h % c.bias_heads) * c.tq + t) * c.tk + j)];
          s[static_cast<size_t>(j)] = x;
          m = std::max(m, x);
        }
        double total = 0.0;
        for (double& x : s) {
          x = std::isinf(m) ? 0.0 : std::exp(x - m);
          total += x;
        }
        for (int64_t e = 0; e < c.dv; ++e) {
          double want = 0.0;
          for (int64_t j = 0; j < c.tk; ++j) {
            if (total > 0.0) {
              want += s[static_cast<size_t>(j)] / total *
                      r.v[static_cast<size_t>(((b * c.heads + h) * c.tk + j) * c.dv + e)];
            }
          }
          const double got = r.y[static_cast<size_t>(((b * c.tq + t) * c.heads + h) * c.dv + e)];
          if (!(std::fabs(got - want) <= 2e-5) && bad++ < 3) {
            ADD_FAILURE() << c.name << ": y[b " << b << "][t " << t << "][h " << h << "][" << e << "] = " << got
                          << ", want " << want;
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

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"one panel, whole groups", 64, 64, 16, 64, 1, 1},
      {"tails in keys and queries", 64, 64, 19, 150, 2, 1},
      {"short heads, longer values", 24, 80, 17, 70, 3, 1},
      {"the longest heads", 128, 128, 18, 65, 1, 2},
      {"F32 bias per head, masked keys", 64, 64, 21, 131, 4, 1, Case::Bias::f32, 4},
      {"F16 bias broadcast over heads", 40, 40, 18, 90, 3, 2, Case::Bias::f16, 1},
      {"heads interleaved in the rows", 64, 64, 22, 100, 4, 1, Case::Bias::f32, 1, true},
      // A last key panel of 57 (strips of 24, 24 and 9), 121 keys (a row's
      // last 8 lanes holding one score), values of 56 (a last whole 8).
      {"8-lane tails in keys and values", 64, 56, 17, 121, 2, 1, Case::Bias::f32, 2},
  };
  return all;
}

TEST(HostAttention, MatchesDoubleSoftmaxAttention) {
  if (!host_kernel()) GTEST_SKIP() << "the kernel needs AVX-512 or AVX2";
  for (const Case& c : cases()) {
    for (const int32_t threads : {1, 3, 7}) {
      SCOPED_TRACE(c.name + ", " + std::to_string(threads) + " threads");
      const float scale = 1.0f / std::sqrt(static_cast<float>(c.d));
      const Outcome r = run(c, threads, scale);
      EXPECT_TRUE(r.own_kernel);
      expect_attention(c, r, scale);
    }
  }
}

#if QL_TEST_SEAMS
TEST(HostAttention, WithoutBuffersEachQueryReadsTheOperandsAsStored) {
  if (!host_kernel()) GTEST_SKIP() << "the kernel needs AVX-512 or AVX2";
  host_attention_refuse_buffers_for_tests(true);
  for (const Case& c : {cases()[1], cases()[4], cases()[6]}) {
    SCOPED_TRACE(c.name);
    const float scale = 0.125f;
    expect_attention(c, run(c, 3, scale), scale);
  }
  host_attention_refuse_buffers_for_tests(false);
}
#endif

// Every output is one sum in one order: a query gets the same bits alone,
// among others and on any thread count.
TEST(HostAttention, AQueryKeepsItsBitsAmongOthers) {
  if (!host_kernel()) GTEST_SKIP() << "the kernel needs AVX-512 or AVX2";
  const Case many{"many", 64, 64, 27, 150, 2, 1};
  const Outcome all = run(many, 5, 0.125f);
  for (const int64_t tq : {int64_t{16}, int64_t{18}}) {
    Case few = many;
    few.tq = tq;
    const Outcome part = run(few, 1, 0.125f);
    // Head 0's first queries are the same values in both (one seed, one layout).
    ASSERT_EQ(std::memcmp(part.q.data(), all.q.data(), static_cast<size_t>(tq * 64) * sizeof(float)), 0);
    for (int64_t t = 0; t < tq; ++t) {
      EXPECT_EQ(std::memcmp(&part.y[static_cast<size_t>(t * 2 * 64)], &all.y[static_cast<size_t>(t * 2 * 64)],
                            64 * sizeof(float)),
                0)
          << "query " << t << " of " << tq;
    }
  }
}

#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) float exp_lane(float a) { return _mm256_cvtss_f32(exp8(_mm256_set1_ps(a))); }

// The weights of either vector form, one value at a time: scores as fma
// chains from zero in head order, scaled, biased; exp (the vector exp, zero
// below -87); the sum over 16 lanes, each its keys 16 apart in key order,
// then halves added pairwise (8, 4, 2, 1), as _mm512_reduce_add_ps takes it;
// weight e / sum as e times 1 / sum. With one-hot values each output is one
// weight: the same bits.
TEST(HostAttention, WeightsAreTheSixteenLaneSoftmaxBits) {
  if (!host_kernel()) GTEST_SKIP() << "the kernel needs AVX-512 or AVX2";
  // 121 keys: seven blocks of 16, then 9 (8 lanes and one).
  const Case c{"one-hot values", 24, 121, 18, 121, 1, 1, Case::Bias::f32, 1, false, true};
  const float scale = 1.0f / std::sqrt(24.0f);
  const Outcome r = run(c, 3, scale);
  ASSERT_TRUE(r.own_kernel);
  int64_t bad = 0;
  for (int64_t t = 0; t < c.tq; ++t) {
    std::vector<float> x(static_cast<size_t>(c.tk));
    float m = -std::numeric_limits<float>::infinity();
    for (int64_t j = 0; j < c.tk; ++j) {
      float dot = 0.0f;
      for (int64_t d = 0; d < c.d; ++d) {
        dot = std::fma(r.k[static_cast<size_t>(j * c.d + d)], r.q[static_cast<size_t>(t * c.d + d)], dot);
      }
      const float scaled = dot * scale;
      x[static_cast<size_t>(j)] = scaled + r.bias[static_cast<size_t>(t * c.tk + j)];
      m = std::max(m, x[static_cast<size_t>(j)]);
    }
    std::vector<float> w(static_cast<size_t>(c.tk), 0.0f);
    if (m > -std::numeric_limits<float>::infinity()) {
      float lanes[16] = {};
      for (int64_t j = 0; j < c.tk; ++j) {
        const float a = x[static_cast<size_t>(j)] - m;
        w[static_cast<size_t>(j)] = a >= -87.0f ? exp_lane(a) : 0.0f;
        lanes[j % 16] += w[static_cast<size_t>(j)];
      }
      for (int width = 8; width >= 1; width /= 2) {
        for (int i = 0; i < width; ++i) lanes[i] = lanes[i + width] + lanes[i];
      }
      const float inv = 1.0f / lanes[0];
      for (float& e : w) e *= inv;
    }
    for (int64_t e = 0; e < c.dv; ++e) {
      const float got = r.y[static_cast<size_t>(t * c.dv + e)];
      if (std::memcmp(&got, &w[static_cast<size_t>(e)], sizeof(float)) != 0 && bad++ < 3) {
        ADD_FAILURE() << "query " << t << ", key " << e << ": weight " << got << ", want "
                      << w[static_cast<size_t>(e)];
      }
    }
  }
  EXPECT_EQ(bad, 0);
}
#endif

TEST(HostAttention, StandsBackWhereItDoesNotApply) {
  ggml_init_params p = {64 * ggml_tensor_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(p);
  const auto f32 = [&](int64_t d, int64_t t) { return ggml_new_tensor_4d(ctx, GGML_TYPE_F32, d, t, 2, 1); };
  ggml_tensor* q = f32(64, 20);
  ggml_tensor* k = f32(64, 30);
  ggml_tensor* v = f32(64, 30);
  set_host_activations(true);
  EXPECT_EQ(host_attention_applies(q, k, v, nullptr), host_kernel());
  EXPECT_FALSE(host_attention_applies(q, ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 64, 30, 2, 1), v, nullptr));
  EXPECT_FALSE(host_attention_applies(f32(160, 20), f32(160, 30), f32(160, 30), nullptr));
  EXPECT_FALSE(host_attention_applies(q, f32(64, kHostAttentionKeys + 1), f32(64, kHostAttentionKeys + 1), nullptr));
  EXPECT_FALSE(host_attention_applies(q, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 64, 30, 1, 1), v, nullptr));
  // A bias too short for the keys, or of another type.
  EXPECT_FALSE(host_attention_applies(q, k, v, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 29, 20, 1, 1)));
  EXPECT_FALSE(host_attention_applies(q, k, v, ggml_new_tensor_4d(ctx, GGML_TYPE_I32, 30, 20, 1, 1)));
  // Too few queries.
  EXPECT_FALSE(host_attention_applies(f32(64, kHostAttentionMinQueries - 1), k, v, nullptr));
  // Keys read along a stride other than one value.
  EXPECT_FALSE(host_attention_applies(q, ggml_transpose(ctx, f32(30, 64)), v, nullptr));
  set_host_activations(false);
  EXPECT_FALSE(host_attention_applies(q, k, v, nullptr));
  EXPECT_EQ(host_attention(ctx, q, k, v, nullptr, 0.125f)->op, GGML_OP_FLASH_ATTN_EXT);
  set_host_activations(true);
  ggml_free(ctx);
}

}  // namespace
