// The row log-soft-max against a double-precision reference: rows crossing
// the vector width, values whose exponentials underflow, ties for the
// greedy id, a lone peak at every column, several threads, and a strided
// input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "backend/devices.h"
#include "core/log_soft_max.h"
#include "decode/generation_budget.h"
#include "ggml-backend.h"
#include "session/session.h"
#include "session/session_graph.h"

namespace {

using namespace orlay;

struct Result {
  std::vector<float> out;
  std::vector<int32_t> best;
};

// log_soft_max of `values` (rows of n) on `threads` threads; `strided` reads
// every other value of rows twice as long.
Result run(const std::vector<float>& values, int64_t n, int32_t threads, bool strided = false) {
  BackendSet backends;
  EXPECT_EQ(resolve_backend(ORLAY_BACKEND_CPU, nullptr, "test", backends), ORLAY_OK);
  const int64_t rows = static_cast<int64_t>(values.size()) / n;
  SessionCore s;
  SessionGraph g(s, backends.backends, "test");
  EXPECT_EQ(g.begin(16, 16), ORLAY_OK);
  ggml_tensor* in = ggml_new_tensor_2d(g.ctx(), GGML_TYPE_F32, strided ? 2 * n : n, rows);
  ggml_set_input(in);
  ggml_tensor* x = strided ? ggml_view_2d(g.ctx(), in, n, rows, in->nb[1], 0) : in;
  Result r;
  r.best.assign(static_cast<size_t>(rows), -1);
  ggml_tensor* y = log_soft_max(g.ctx(), x, r.best.data());
  ggml_set_output(y);
  g.expand(y);
  EXPECT_EQ(g.alloc("log_soft_max"), ORLAY_OK);
  std::vector<float> input = values;
  if (strided) {
    input.assign(static_cast<size_t>(2 * n * rows), 1e3f);
    for (int64_t i = 0; i < rows; ++i) {
      for (int64_t j = 0; j < n; ++j) input[static_cast<size_t>(i * 2 * n + j)] = values[static_cast<size_t>(i * n + j)];
    }
  }
  ggml_backend_tensor_set(in, input.data(), 0, input.size() * sizeof(float));
  EXPECT_EQ(g.compute(threads), ORLAY_OK);
  r.out.resize(values.size());
  ggml_backend_tensor_get(y, r.out.data(), 0, r.out.size() * sizeof(float));
  return r;
}

std::vector<double> reference(const std::vector<float>& values, int64_t n) {
  std::vector<double> out(values.size());
  for (size_t r = 0; r < values.size() / static_cast<size_t>(n); ++r) {
    const float* x = values.data() + r * static_cast<size_t>(n);
    double m = x[0];
    for (int64_t j = 1; j < n; ++j) m = std::max(m, static_cast<double>(x[j]));
    double sum = 0.0;
    for (int64_t j = 0; j < n; ++j) sum += std::exp(static_cast<double>(x[j]) - m);
    for (int64_t j = 0; j < n; ++j) out[r * static_cast<size_t>(n) + static_cast<size_t>(j)] = x[j] - m - std::log(sum);
  }
  return out;
}

// Rows of n values in [-4, 4), the first row with one value 150 below the
// rest (its exponential underflows in float), every row's largest value held
// twice so the greedy id is the first of a tie (but the last row's, which is
// its last value).
std::vector<float> values_for(int64_t n, int64_t rows) {
  std::vector<float> v(static_cast<size_t>(n * rows));
  uint64_t state = 12345;
  for (float& x : v) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    x = static_cast<float>(static_cast<int32_t>(state >> 32)) / 536870912.0f;
  }
  for (int64_t r = 0; r < rows; ++r) {
    float* row = v.data() + r * n;
    if (n >= 2) {
      const int64_t a = (r * 7 + 1) % n, b = (r * 3 + n - 1) % n;
      row[a] = 5.0f;
      row[b] = 5.0f;
    }
  }
  if (n >= 3) v[2] = -150.0f;
  if (rows >= 2) v[static_cast<size_t>(n * rows - 1)] = 6.0f;  // the last row's largest value in its last column
  return v;
}

TEST(LogSoftMax, RowsMatchTheReferenceAndGiveTheFirstGreedyId) {
  const struct {
    int64_t n, rows;
    int32_t threads;
  } cases[] = {{1, 3, 1}, {5, 4, 1}, {16, 2, 2}, {24, 5, 1}, {37, 9, 3}, {25000, 3, 2}, {200, 17, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE("n " + std::to_string(c.n) + " rows " + std::to_string(c.rows));
    const std::vector<float> v = values_for(c.n, c.rows);
    const Result r = run(v, c.n, c.threads);
    const std::vector<double> want = reference(v, c.n);
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_TRUE(std::isfinite(r.out[i])) << i;
      ASSERT_NEAR(r.out[i], want[i], 2e-6 * (1.0 + std::fabs(want[i]))) << i;
    }
    for (int64_t row = 0; row < c.rows; ++row) {
      EXPECT_EQ(r.best[static_cast<size_t>(row)], argmax_first(r.out.data() + row * c.n, c.n)) << row;
      const int64_t a = (row * 7 + 1) % c.n, b = (row * 3 + c.n - 1) % c.n;
      const int64_t want_best = row == c.rows - 1 && c.rows >= 2 ? c.n - 1 : std::min(a, b);
      EXPECT_EQ(r.best[static_cast<size_t>(row)], c.n >= 2 ? want_best : 0) << row;
    }
  }
}

// One row per column with its lone peak there and every other value 120
// below (whose probability underflows to zero): a row maximum that misses
// the peak's lane would meet a zero largest probability.
TEST(LogSoftMax, ALonePeakIsFoundAtEveryColumn) {
  for (const int64_t n : {16, 40, 53}) {
    SCOPED_TRACE("n " + std::to_string(n));
    std::vector<float> v(static_cast<size_t>(n * n), -120.0f);
    for (int64_t r = 0; r < n; ++r) v[static_cast<size_t>(r * n + r)] = 0.0f;
    const Result got = run(v, n, 2);
    const std::vector<double> want = reference(v, n);
    for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got.out[i], want[i], 2e-6 * (1.0 + std::fabs(want[i]))) << i;
    for (int64_t r = 0; r < n; ++r) EXPECT_EQ(got.best[static_cast<size_t>(r)], r);
  }
}

TEST(LogSoftMax, StridedInputIsReadAsItsRows) {
  const int64_t n = 40, rows = 3;
  const std::vector<float> v = values_for(n, rows);
  const Result r = run(v, n, 2, true);
  const std::vector<double> want = reference(v, n);
  for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(r.out[i], want[i], 2e-6 * (1.0 + std::fabs(want[i]))) << i;
  for (int64_t row = 0; row < rows; ++row) {
    EXPECT_EQ(r.best[static_cast<size_t>(row)], argmax_first(r.out.data() + row * n, n)) << row;
  }
}

}  // namespace
