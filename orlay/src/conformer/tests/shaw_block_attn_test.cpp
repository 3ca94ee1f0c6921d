// Block-local Shaw attention: its two host builders, the properties that
// follow from attending only inside a block (a lone frame sees only itself,
// blocks never see each other), optional biases, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "conformer/shaw_block_attn.h"
#include "conformer/tests/shaw_fixture.h"
#include "testing/log_capture.h"
#include "testing/reference_kit.h"

namespace {

using namespace shaw_fixture;
using orlay::granite_conformer::build_last_block_mask;
using orlay::granite_conformer::build_pos_rows;
using orlay::granite_conformer::shaw_block_attn;
using orlay_testing::GraphRun;
using orlay_testing::ModelWeights;
using orlay_testing::random_values;

// The weights are written and loaded once for the suite, while each call of attend builds a graph
// of its own. Two results can therefore differ only through the arguments given.
class ShawBlockAttn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    weights_ = new ModelWeights;
    orlay_testing::GgufBuilder b;
    b.arch("test");
    add_weights(b, GGML_TYPE_F32);
    const auto path = dir_->file("shaw.gguf");
    ASSERT_TRUE(b.write(path.string()));
    ASSERT_TRUE(weights_->load(path));
  }
  static void TearDownTestSuite() {
    delete weights_;
    weights_ = nullptr;
  }
  static const ModelWeights& w() { return *weights_; }

  // The attention of x [hidden, t, b] in blocks of c, computed.
  static std::vector<float> attend(const std::vector<float>& x, int32_t t, int32_t b, int32_t c, bool biases = true) {
    GraphRun run(w());
    // The inputs follow from t and c: 9 frames in blocks of 4 give three blocks and three zero
    // frames of padding.
    const Inputs in = make_inputs(run, t, b, c);
    ggml_tensor* y = shaw_block_attn(run.ctx(), run.buffer({kHidden, t, b, 1}, x), in.zero_pad, in.mask,
                                     weights(w(), biases), kHeads, kHeadDim, c, in.blocks, t, 1e-5f, in.pos_rows);
    EXPECT_NE(y, nullptr);
    // ASSERT cannot be used in a function that returns a value, so a failure gives an empty
    // vector. Callers compare sizes before they index into the result.
    if (y == nullptr || !run.run({y}, "shaw")) return {};
    EXPECT_EQ(y->ne[0], kOut);
    // The padding must be gone from the output: t frames come back, not blocks times c.
    EXPECT_EQ(y->ne[1], t);
    EXPECT_EQ(y->ne[2], b);
    return run.read(y);
  }

  static orlay_testing::TempDir* dir_;
  static ModelWeights* weights_;
};

// Made during static initialization, so the directory is there when SetUpTestSuite writes the
// weights into it.
orlay_testing::TempDir* ShawBlockAttn::dir_ = new orlay_testing::TempDir;
ModelWeights* ShawBlockAttn::weights_ = nullptr;

TEST(ShawBuilders, PositionRowsAndLastBlockMask) {
  // A context c has 2c - 1 relative offsets, listed from the highest row down: with c = 3 and a
  // largest position of 10, from 10 + 2 = 12 to 10 - 2 = 8. A context of 1 leaves just the centre
  // row.
  EXPECT_EQ(build_pos_rows(3, 10), (std::vector<int32_t>{12, 11, 10, 9, 8}));
  EXPECT_EQ(build_pos_rows(1, 0), (std::vector<int32_t>{0}));
  EXPECT_TRUE(build_pos_rows(0, 5).empty());

  const float inf = std::numeric_limits<float>::infinity();
  // Two valid frames in a block of 4: every query row, padded ones included, keeps keys 0 and 1
  // and puts minus infinity on keys 2 and 3, which softmax turns into zero weight.
  const std::vector<float> mask = build_last_block_mask(4, 2);
  ASSERT_EQ(mask.size(), 16u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(std::vector<float>(mask.begin() + 4 * i, mask.begin() + 4 * i + 4),
              (std::vector<float>{0.0f, 0.0f, -inf, -inf}))
        << "row " << i;
  }
  // A full or empty last block masks nothing; one short masks one key.
  for (const int valid : {-1, 0, 4, 5}) {
    EXPECT_EQ(build_last_block_mask(4, valid), std::vector<float>(16, 0.0f)) << valid;
  }
  const std::vector<float> one = build_last_block_mask(4, 3);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(one[static_cast<size_t>(4 * i + 3)], -inf);
  // Together with the loop above, a count of 4 proves that no key besides the last of each row is
  // masked.
  EXPECT_EQ(std::count(one.begin(), one.end(), -inf), 4);
}

TEST_F(ShawBlockAttn, ALoneFrameAttendsOnlyToItself) {
  // T = 1 in a block of 5: four masked keys, so the output is the frame's
  // own value projected, whatever the position term.
  const std::vector<float> x = random_values(31, kHidden);
  const std::vector<float> got = attend(x, 1, 1, 5);
  ASSERT_EQ(got.size(), static_cast<size_t>(kOut));

  const std::vector<float> g = w().values("shaw.norm.weight"), beta = w().values("shaw.norm.bias");
  // One matrix holds keys and values: its first kWidth rows project the keys, the next kWidth the
  // values. The sum below therefore starts at row kWidth and leaves the key half out.
  const std::vector<float> kv = w().values("shaw.kv.weight"), out = w().values("shaw.out.weight");
  const std::vector<float> ob = w().values("shaw.out.bias");
  double mean = 0.0, var = 0.0;
  for (float v : x) mean += v;
  mean /= kHidden;
  for (float v : x) var += (v - mean) * (v - mean);
  // The variance is divided by kHidden, not kHidden - 1, and the 1e-5 added under the root is the
  // epsilon that attend passes.
  var /= kHidden;
  std::vector<double> n(kHidden), v(kWidth, 0.0);
  for (int64_t i = 0; i < kHidden; ++i) n[i] = (x[i] - mean) / std::sqrt(var + 1e-5) * g[i] + beta[i];
  for (int64_t r = 0; r < kWidth; ++r)
    for (int64_t i = 0; i < kHidden; ++i) v[r] += kv[(kWidth + r) * kHidden + i] * n[i];
  for (int64_t o = 0; o < kOut; ++o) {
    double want = ob[o];
    for (int64_t r = 0; r < kWidth; ++r) want += out[o * kWidth + r] * v[r];
    EXPECT_NEAR(got[o], want, 1e-4) << o;
  }
}

// One frame of utterance 0 is changed and the outputs before and after are compared frame by
// frame. Only frames in the block of the changed one may move.
TEST_F(ShawBlockAttn, BlocksAndUtterancesNeverSeeEachOther) {
  struct Case {
    int32_t t, b, c, changed;  // frame (of utterance 0) changed, and the first frame whose output may move
    int32_t first_moved;
  };
  // In the first case frame 4 opens block 4 to 7, so frame 8 in the short last block must stay. In
  // the last case frame 5 also moves frame 4, since attention inside a block looks both ways, and
  // utterance 1 must not move at all.
  for (const Case k : {Case{9, 1, 4, 4, 4}, Case{12, 1, 3, 3, 3}, Case{7, 2, 4, 5, 4}}) {
    SCOPED_TRACE(testing::Message() << "T " << k.t << " B " << k.b << " c " << k.c);
    std::vector<float> x = random_values(40, static_cast<size_t>(kHidden * k.t * k.b));
    const std::vector<float> before = attend(x, k.t, k.b, k.c);
    // Not a constant shift, which the norm in front would take away.
    const std::vector<float> delta = random_values(41, kHidden);
    for (int64_t i = 0; i < kHidden; ++i) x[static_cast<size_t>(k.changed * kHidden + i)] += delta[i];
    const std::vector<float> after = attend(x, k.t, k.b, k.c);
    ASSERT_EQ(before.size(), after.size());
    // First frame after the changed block: (5 / 4 + 1) * 4 = 8 for the last case. That lies beyond
    // T = 7, where the loop over the frames ends first.
    const int32_t block_end = (k.changed / k.c + 1) * k.c;
    for (int32_t u = 0; u < k.b; ++u) {
      for (int32_t f = 0; f < k.t; ++f) {
        const bool same_block = u == 0 && f >= k.first_moved && f < block_end;
        double diff = 0.0;
        for (int64_t o = 0; o < kOut; ++o) {
          const size_t at = static_cast<size_t>((u * k.t + f) * kOut + o);
          diff = std::max(diff, static_cast<double>(std::fabs(after[at] - before[at])));
        }
        if (same_block) {
          EXPECT_GT(diff, 1e-4) << "utterance " << u << " frame " << f;
        } else {
          // Exact zero rather than a tolerance: both runs build the same graph, so a frame that
          // sees none of the change must repeat bit for bit.
          EXPECT_EQ(diff, 0.0) << "utterance " << u << " frame " << f;
        }
      }
    }
  }
}

TEST_F(ShawBlockAttn, AbsentBiasesEqualZeroBiases) {
  const int32_t t = 6, c = 4;
  const std::vector<float> x = random_values(50, static_cast<size_t>(kHidden * t));
  const std::vector<float> without = attend(x, t, 1, c, false);

  GraphRun run(w());
  const Inputs in = make_inputs(run, t, 1, c);
  // Starts from the weights with null biases and puts zero tensors in their place, so the graph
  // does add them.
  ShawAttnWeights zeros = weights(w(), false);
  zeros.norm_bias = run.buffer({kHidden, 1, 1, 1}, std::vector<float>(kHidden, 0.0f));
  zeros.out_bias = run.buffer({kOut, 1, 1, 1}, std::vector<float>(kOut, 0.0f));
  ggml_tensor* y = shaw_block_attn(run.ctx(), run.buffer({kHidden, t, 1, 1}, x), in.zero_pad, in.mask, zeros, kHeads,
                                   kHeadDim, c, in.blocks, t, 1e-5f, in.pos_rows);
  ASSERT_NE(y, nullptr);
  ASSERT_TRUE(run.run({y}, "shaw_zero_bias"));
  // Adding zero changes no value, so the two results can be compared exactly.
  EXPECT_EQ(run.read(y), without);
  // And the biases do take part when given.
  EXPECT_NE(attend(x, t, 1, c, true), without);
}

// A refusal shows as a null result and exactly one log line. The graphs are only built here, never
// computed.
TEST_F(ShawBlockAttn, RefusesWhatDoesNotFit) {
  // A null line marks the case whose message is not compared; the same null selects the wrong head
  // count below.
  struct Case {
    const char* name;
    int32_t t, c, blocks;
    bool zero_pad;
    const char* line;
  };
  // Six frames in two blocks of 4 leave two to pad, which needs zero_pad. Two blocks of 4 hold 8
  // frames, one too few for 9.
  const Case cases[] = {
      {"missing zero_pad", 6, 4, 2, false,
       "granite_conformer::shaw_block_attn: zero_pad is null but T_pad > T_enc"},
      {"too few blocks", 9, 4, 2, true,
       "granite_conformer::shaw_block_attn: invalid geometry (heads 2, head_dim 4, context 4, blocks 2, T_enc 9)"},
      {"head geometry off the weights", 8, 4, 2, true, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    GraphRun run(w());
    const Inputs in = make_inputs(run, k.t, 1, k.c, k.zero_pad);
    orlay_testing::start_log_capture();
    const int32_t heads = k.line == nullptr ? 4 : kHeads;  // 4 heads of 4 do not fit the width-8 projections
    // Takes the block count from the case, not from in.blocks: for T = 9 the inputs are made for
    // three blocks while the call claims two.
    ggml_tensor* y = shaw_block_attn(run.ctx(), run.buffer({kHidden, k.t, 1, 1}, random_values(1, kHidden * k.t)),
                                     in.zero_pad, in.mask, weights(w()), heads, kHeadDim, k.c, k.blocks, k.t, 1e-5f,
                                     in.pos_rows);
    orlay_testing::stop_log_capture();
    EXPECT_EQ(y, nullptr);
    // ASSERT, because the check below reads the first line.
    ASSERT_EQ(orlay_testing::captured_log_lines().size(), 1u);
    if (k.line != nullptr) {
      EXPECT_EQ(orlay_testing::captured_log_lines()[0], k.line);
    }
  }
}

}  // namespace
