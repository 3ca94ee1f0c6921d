// The host matrix-vector products against double-precision sums, and the F16
// rows against the F32 product of the same values: whole and partial 16s,
// rows past and short of a group of four, with and without a bias.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/host_product.h"
#include "testing/reference_kit.h"

namespace {

using namespace orlay;

struct Operands {
  std::vector<ggml_fp16_t> w16;
  std::vector<float> w, x, bias;
};

// F16 weights (and their F32 values), F32 columns and biases.
Operands operands(int32_t rows, int32_t cols, uint64_t seed) {
  Operands o;
  const std::vector<float> raw = orlay_testing::random_values(seed, static_cast<size_t>(rows * cols), 1.0f);
  o.w16.resize(raw.size());
  o.w.resize(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    o.w16[i] = ggml_fp32_to_fp16(raw[i]);
    o.w[i] = ggml_fp16_to_fp32(o.w16[i]);
  }
  o.x = orlay_testing::random_values(seed + 1, static_cast<size_t>(cols), 1.0f);
  o.bias = orlay_testing::random_values(seed + 2, static_cast<size_t>(rows), 1.0f);
  return o;
}

TEST(HostProduct, MatchesDoubleSumsAndF16RowsKeepTheF32Bits) {
  const struct {
    int32_t rows, cols;
  } shapes[] = {{1, 1}, {3, 7}, {4, 16}, {5, 17}, {9, 33}, {8, 640}, {1030, 640}, {7, 12}};
  for (const auto& s : shapes) {
    for (const bool with_bias : {false, true}) {
      SCOPED_TRACE(std::to_string(s.rows) + " x " + std::to_string(s.cols) + (with_bias ? ", bias" : ""));
      const Operands o = operands(s.rows, s.cols, static_cast<uint64_t>(s.rows * 1000 + s.cols));
      const float* bias = with_bias ? o.bias.data() : nullptr;
      std::vector<float> y32(static_cast<size_t>(s.rows), -1.0f), y16(static_cast<size_t>(s.rows), -2.0f);
      host_matvec(o.w.data(), bias, o.x.data(), s.rows, s.cols, y32.data());
      host_matvec_f16(o.w16.data(), bias, o.x.data(), s.rows, s.cols, y16.data());
      EXPECT_EQ(std::memcmp(y32.data(), y16.data(), y32.size() * sizeof(float)), 0);
      for (int32_t i = 0; i < s.rows; ++i) {
        double sum = with_bias ? o.bias[static_cast<size_t>(i)] : 0.0;
        double size = std::fabs(sum);
        for (int32_t j = 0; j < s.cols; ++j) {
          const double p = static_cast<double>(o.w[static_cast<size_t>(i * s.cols + j)]) * o.x[static_cast<size_t>(j)];
          sum += p;
          size += std::fabs(p);
        }
        ASSERT_NEAR(y32[static_cast<size_t>(i)], sum, 1e-6 * size + 1e-7) << "row " << i;
      }
    }
  }
}

// host_dot over a strided start and a tail: the products of exactly the n
// values given, none past them.
TEST(HostProduct, DotReadsOnlyItsValues) {
  std::vector<float> a(40, 2.0f), b(40, 3.0f);
  for (const int32_t n : {0, 1, 15, 16, 17, 31}) {
    a[static_cast<size_t>(n + 1)] = NAN;  // one past the end, shifted by one
    EXPECT_EQ(host_dot(a.data() + 1, b.data() + 1, n), 6.0f * static_cast<float>(n)) << n;
    a[static_cast<size_t>(n + 1)] = 2.0f;
  }
}

}  // namespace
