// The blocks against themselves: every kernel switch on equals off, banded
// and windowed attention equal dense attention with the matching mask, three
// streaming steps with their caches equal one pass; the edge cases of the
// blocks; and every shape ggml would abort on refused with one error line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "conformer/batch_norm_fold.h"
#include "conformer/conformer.h"
#include "conformer/conv_ops.h"
#include "conformer/sanm.h"
#include "conformer/tests/conformer_fixture.h"
#include "core/activations.h"
#include "orlay/orlay.h"
#include "testing/reference_kit.h"

namespace {

using namespace conformer_fixture;
using namespace orlay::conformer;
using orlay_testing::GraphRun;
using orlay_testing::ModelWeights;
using orlay_testing::random_values;

// One captured log message. The text is copied into a string of its own, so it stays readable
// after the log callback has returned.
struct LogLine {
  int level;
  std::string text;
};
// The store is global to the file because the log callback is a lambda without captures, which has
// no way to reach a member of the fixture.
std::vector<LogLine>& log_lines() {
  static std::vector<LogLine> lines;
  return lines;
}

// The single-utterance form of an additive mask, with keys innermost: 0 where `open` says yes,
// minus infinity where the softmax must give no weight.
std::vector<float> mask_of(int64_t t_q, int64_t t_kv, auto open) {
  std::vector<float> m(static_cast<size_t>(t_q * t_kv));
  for (int64_t i = 0; i < t_q; ++i)
    for (int64_t j = 0; j < t_kv; ++j) m[static_cast<size_t>(i * t_kv + j)] = open(i, j) ? 0.0f : -INFINITY;
  return m;
}

// The weight file is written and loaded once for the whole suite, and tests reach it through const
// accessors only. Each test gets its own log capture, which the refusal tests depend on.
class ConformerBlocks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    orlay_testing::GgufBuilder b;
    add_weights(b, GGML_TYPE_F32);
    dir_ = new orlay_testing::TempDir;
    ASSERT_TRUE(b.write(dir_->file("w.gguf")));
    weights_ = new ModelWeights;
    ASSERT_TRUE(weights_->load(dir_->file("w.gguf")));
  }
  static void TearDownTestSuite() {
    // The weights go first, then the directory that holds the file they were loaded from.
    delete weights_;
    delete dir_;
  }
  void SetUp() override {
    log_lines().clear();
    // Installed after the clear, so a test starts with an empty list and sees only what it caused
    // itself.
    orlay_log_set([](int level, const char* text, void*) { log_lines().push_back({level, text}); }, nullptr);
  }
  // Takes the callback away again, so later tests without this fixture do not go on filling the
  // list.
  void TearDown() override { orlay_log_set(nullptr, nullptr); }

  const ModelWeights& w() const { return *weights_; }
  ConformerBlockWeights bw(bool ln = false) const { return block_weights(*weights_, ln); }

  // One error line starting with `prefix` was logged, and nothing else.
  void expect_refusal(const std::string& prefix) {
    // Asking for exactly one line also catches a caller that adds its own message on top of the
    // inner one. ASSERT leaves only this helper: after a wrong count the lines are kept, and the
    // next refusal of the same test fails as well.
    ASSERT_EQ(log_lines().size(), 1u) << (log_lines().empty() ? "" : log_lines().back().text);
    EXPECT_EQ(log_lines()[0].level, ORLAY_LOG_ERROR);
    // rfind with start position 0 can match only at the very beginning, so this is a test for a
    // prefix. Callers give as much of the message as they want to pin down.
    EXPECT_EQ(log_lines()[0].text.rfind(prefix, 0), 0u) << log_lines()[0].text;
    // Emptied so that the next refusal in the same test counts from zero again.
    log_lines().clear();
  }

  // Block output on x [d, t] (one utterance) under `o`.
  std::vector<float> run_block(const std::vector<float>& x, int64_t t, const std::vector<float>& pos, int64_t p,
                               const ConformerBlockOptions& o, std::vector<float>* mask = nullptr) {
    GraphRun run(w());
    // The options are copied because the mask tensor belongs to this run's context. The caller's
    // `o` gets no pointer into a graph that ends with this function and can be used again.
    ConformerBlockOptions opt = o;
    ggml_tensor* xt = run.buffer({kD, t, 1}, x);
    ggml_tensor* pt = run.buffer({kD, p}, pos);
    if (mask) opt.att_mask = run.buffer({t, t}, *mask);
    ggml_tensor* out = block(run.ctx(), xt, pt, bw(), opt, nullptr);
    // ASSERT cannot be used in a function that returns a value. A failure is recorded here and the
    // caller gets an empty vector.
    EXPECT_NE(out, nullptr);
    if (!out || !run.run({out}, "equiv")) return {};
    return run.read(out);
  }

  static orlay_testing::TempDir* dir_;
  static ModelWeights* weights_;
};

orlay_testing::TempDir* ConformerBlocks::dir_ = nullptr;
ModelWeights* ConformerBlocks::weights_ = nullptr;

// Each form of the convolution module runs on the same input. The switches choose how the products
// are computed, so the results may differ only by float rounding.
TEST_F(ConformerBlocks, ConvModuleSwitchesOnEqualOff) {
  struct Case {
    const char* name;
    int64_t b;
    uint8_t direct_pw, direct_dw;
  };
  const int64_t t = 9;
  std::vector<float> reference;
  for (const Case& c : {Case{"im2col", 1, 0, 0}, Case{"direct_pw", 1, 1, 0}, Case{"direct_dw", 1, 0, 1},
                        Case{"both", 1, 1, 1}}) {
    SCOPED_TRACE(c.name);
    GraphRun run(w());
    ConformerBlockOptions o = base_options();
    o.conv.direct_pointwise = c.direct_pw;
    o.conv.direct_depthwise = c.direct_dw;
    ggml_tensor* x = run.buffer({kD, t, c.b}, random_values(3, static_cast<size_t>(kD * t * c.b)));
    ggml_tensor* y = conv_module(run.ctx(), x, bw(), o);
    ASSERT_TRUE(run.run({y}, "conv_switch"));
    const std::vector<float> got = run.read(y);
    // The first case fills the reference, so the one with both switches off has to stay first. Its
    // own comparison is then trivially zero.
    if (reference.empty()) reference = got;
    EXPECT_LT(orlay_testing::relative_error(got, reference), 1e-5);
  }
}

TEST_F(ConformerBlocks, PreEncodeSwitchesOnEqualOff) {
  const int64_t t = 41;
  std::vector<float> reference;
  struct Case {
    const char* name;
    ConformerConvOptions conv;
  };
  // The switches are given by member position: the second is conv0_direct, the eighth
  // conv0_im2col. A member added in the middle of the struct would shift them under their names
  // here. The first case again supplies the reference.
  for (const Case& c : {Case{"defaults", {}}, Case{"conv0_direct", {0, 1, 0, 0, 0, 0, 0}},
                        Case{"conv0_im2col", {0, 0, 0, 0, 0, 0, 0, 1}},
                        Case{"pre_encode_direct_depthwise", {0, 0, 0, 1, 0, 0, 0}},
                        Case{"pointwise_im2col", {0, 0, 0, 0, 0, 0, 1}},
                        Case{"direct_depthwise (conv module only)", {0, 0, 1, 0, 0, 0, 0}},
                        Case{"all", {1, 1, 1, 1, 0, 0, 1}}}) {
    SCOPED_TRACE(c.name);
    GraphRun run(w());
    ggml_tensor* mel = run.buffer({t, kMels, 1, 2}, random_values(5, static_cast<size_t>(t * kMels * 2)));
    ggml_tensor* out = pre_encode(run.ctx(), pre_weights(w(), false), mel, c.conv, nullptr, nullptr, nullptr);
    ASSERT_TRUE(run.run({out}, "pre_switch"));
    // Each of the three stages roughly halves the frames: 41 become 21, then 11, then 6.
    ASSERT_EQ(out->ne[1], pre_encode_stage_frames(pre_encode_stage_frames(pre_encode_stage_frames(t, false), false), false));
    const std::vector<float> got = run.read(out);
    if (reference.empty()) reference = got;
    // ggml_conv_2d multiplies F16 columns; the im2col and direct forms do not.
    EXPECT_LT(orlay_testing::relative_error(got, reference), 2e-3);
  }
}

// The depthwise convolution over channel-innermost frames against the
// time-major one (im2col and one product per channel), with and without
// padding, for one utterance and two.
TEST_F(ConformerBlocks, DepthwiseOverChannelsEqualsTimeMajor) {
  ggml_tensor* dw = w().get("L.conv.depthwise.weight");  // 5 taps
  for (const int64_t b : {1, 2}) {
    for (const int64_t t : {1, 2, 9}) {
      for (const int pad : {2, 0, 1}) {
        // Skips lengths the 5-tap kernel does not fit. A single frame with padding 2 is exactly 5
        // long and stays in, giving one output frame, while 2 frames with padding 1 make 4 and are
        // left out.
        if (t + 2 * pad < 5) continue;
        SCOPED_TRACE(testing::Message() << "B " << b << " T " << t << " padding " << pad);
        GraphRun run(w());
        ggml_tensor* x = run.buffer({kD, t, b}, random_values(17 + t, static_cast<size_t>(kD * t * b)));
        ggml_tensor* got = conv1d_depthwise_channels(run.ctx(), dw, x, 1, pad);
        ASSERT_NE(got, nullptr);
        // ggml_transpose only swaps the strides of a view. ggml_cont writes the frames out in the
        // new order, so that the time-major convolution gets contiguous data.
        ggml_tensor* time_major = ggml_cont(run.ctx(), ggml_transpose(run.ctx(), x));
        ggml_tensor* want = conv1d_depthwise(run.ctx(), dw, time_major, 1, pad, 1);
        ASSERT_NE(want, nullptr);
        want = ggml_cont(run.ctx(), ggml_transpose(run.ctx(), want));
        // Both results are roots of one graph over the same input tensor, so any difference comes
        // from the convolutions.
        ASSERT_TRUE(run.run({got, want}, "dw_channels"));
        ASSERT_EQ(got->ne[0], kD);
        // Stride 1 with 5 taps loses 4 frames: T = 9 gives 9 with padding 2, 7 with padding 1 and
        // 5 with none.
        ASSERT_EQ(got->ne[1], t + 2 * pad - 4);
        ASSERT_EQ(got->ne[2], b);
        EXPECT_LT(orlay_testing::relative_error(run.read(got), run.read(want)), 1e-5);
      }
    }
  }
}

// The subsampling's depthwise convolution over channels-innermost frames
// against ggml's frame-major kernel: stride 2 with and without padding, one
// utterance and two, a channel count off the vector width, and the shapes
// (one channel, one frequency) that take the frame-major road.
TEST_F(ConformerBlocks, DepthwiseOverChannels2dEqualsFrameMajor) {
  struct Case {
    int64_t c, w, h, b;
    int pad;
    ggml_type kernel_type;
  };
  for (const Case& c : {Case{kPreChannels, 9, 7, 1, 1, GGML_TYPE_F32}, Case{21, 8, 5, 2, 0, GGML_TYPE_F16},
                        Case{32, 6, 1, 1, 1, GGML_TYPE_F32}, Case{1, 7, 6, 2, 1, GGML_TYPE_F32},
                        Case{5, 1, 9, 1, 1, GGML_TYPE_F16}}) {
    SCOPED_TRACE(testing::Message() << "C " << c.c << " W " << c.w << " H " << c.h << " B " << c.b);
    GraphRun run(w());
    // Nine weights per channel and one kernel plane each, so a channel is filtered on its own and
    // never mixed with another.
    ggml_tensor* kernel = run.buffer({3, 3, 1, c.c}, random_values(29 + c.c, static_cast<size_t>(9 * c.c)), c.kernel_type);
    ggml_tensor* x = run.buffer({c.c, c.w, c.h, c.b}, random_values(31 + c.w, static_cast<size_t>(c.c * c.w * c.h * c.b)));
    ggml_tensor* got = conv2d_depthwise_channels(run.ctx(), kernel, x, 2, 2, c.pad, c.pad);
    ASSERT_NE(got, nullptr);
    // ggml_permute names the new place of each old axis: [C, W, H, B] becomes [W, H, C, B]. The
    // permutation after the convolution is the inverse and brings the channels back to the front.
    ggml_tensor* frame_major = ggml_cont(run.ctx(), ggml_permute(run.ctx(), x, 2, 0, 1, 3));
    ggml_tensor* want = conv1d_depthwise_direct(run.ctx(), kernel, frame_major, 2, 2, c.pad, c.pad, 1, 1);
    ASSERT_NE(want, nullptr);
    want = ggml_cont(run.ctx(), ggml_permute(run.ctx(), want, 1, 2, 0, 3));
    ASSERT_TRUE(run.run({got, want}, "dw2d_channels"));
    ASSERT_EQ(got->ne[0], c.c);
    // The sizes follow (size + 2 * pad - 3) / 2 + 1. The first case turns 9 x 7 into 5 x 4, and
    // the one with 8 x 5 and no padding gives 3 x 2.
    ASSERT_EQ(got->ne[1], conv_out_size(c.w, 3, 2, c.pad, 1));
    ASSERT_EQ(got->ne[2], conv_out_size(c.h, 3, 2, c.pad, 1));
    ASSERT_EQ(got->ne[3], c.b);
    EXPECT_LT(orlay_testing::relative_error(run.read(got), run.read(want)), 1e-6);
  }
}

// The first subsampling convolution with channels innermost is the frame-major
// one (plus its bias) transposed.
TEST_F(ConformerBlocks, Conv2dOverChannelsIsTheFrameMajorTransposed) {
  for (const int64_t b : {1, 2}) {
    for (const bool with_bias : {false, true}) {
      SCOPED_TRACE(testing::Message() << "B " << b << (with_bias ? " with bias" : ""));
      GraphRun run(w());
      ggml_tensor* kernel = w().get("pre.conv.0.weight");
      ggml_tensor* bias = with_bias ? w().get("pre.conv.0.bias") : nullptr;
      ggml_tensor* x = run.buffer({kMels, 11, 1, b}, random_values(37, static_cast<size_t>(kMels * 11 * b)));
      // This form takes the bias as an argument and may get null. The frame-major form has no
      // bias, so it is added separately below.
      ggml_tensor* got = conv2d_im2col_channels(run.ctx(), kernel, bias, x, 2, 2, 1, 1);
      ASSERT_NE(got, nullptr);
      ggml_tensor* want = conv2d_im2col(run.ctx(), kernel, x, 2, 2, 1, 1, 1, 1);
      ASSERT_NE(want, nullptr);
      // Reshaped to [1, 1, C, 1], the bias broadcasts over both image axes and adds one value per
      // output channel.
      if (bias) want = ggml_add(run.ctx(), want, ggml_reshape_4d(run.ctx(), bias, 1, 1, kernel->ne[3], 1));
      want = ggml_cont(run.ctx(), ggml_permute(run.ctx(), want, 1, 2, 0, 3));
      ASSERT_TRUE(run.run({got, want}, "conv2d_channels"));
      ASSERT_EQ(got->ne[0], kernel->ne[3]);
      // Kernel 3, stride 2 and padding 1 turn the 16 mel bins into 8 and the 11 frames into 6.
      ASSERT_EQ(got->ne[1], conv_out_size(kMels, 3, 2, 1, 1));
      ASSERT_EQ(got->ne[2], conv_out_size(11, 3, 2, 1, 1));
      EXPECT_LT(orlay_testing::relative_error(run.read(got), run.read(want)), 1e-6);
    }
  }
}

// The banded form scores only the keys inside the band, while the dense one scores every pair and
// closes those outside with a mask. Both must give the same block output, with plain and with
// flash attention.
TEST_F(ConformerBlocks, BandedAttentionEqualsDenseWithABandMask) {
  const int64_t t = 9;
  const std::vector<float> x = random_values(7, static_cast<size_t>(kD * t));
  for (const bool flash : {false, true}) {
    // The last band reaches 12 frames back over only 9, so a part of it lies before the first
    // frame for every query.
    for (const auto& [left, right] : {std::pair{2, 1}, std::pair{0, 3}, std::pair{12, 0}}) {
      SCOPED_TRACE(testing::Message() << "flash " << flash << " band " << left << "/" << right);
      ConformerBlockOptions banded = base_options();
      banded.flash = flash;
      banded.att_left = left;
      banded.att_right = right;
      // The banded form gets just the rows of its band, 4 for 2 / 1, while the dense run below
      // gets all 2 * 9 - 1 = 17.
      const std::vector<float> got = run_block(x, t, positions(left, left + right + 1), left + right + 1, banded);
      ConformerBlockOptions dense = base_options();
      dense.flash = flash;
      // Style 1 is the form that works with a chunk mask, and here the band is handed to it as
      // such a mask.
      dense.att_style = 1;
      // Key j is open when it lies at most `left` frames before query i and at most `right` after
      // it. For 2 / 1, query 4 sees keys 2 to 5.
      std::vector<float> mask = mask_of(t, t, [&](int64_t i, int64_t j) { return i - j <= left && j - i <= right; });
      const std::vector<float> want = run_block(x, t, positions(t - 1, 2 * t - 1), 2 * t - 1, dense, &mask);
      EXPECT_LT(orlay_testing::relative_error(got, want), 1e-5);
    }
  }
}

TEST_F(ConformerBlocks, WindowedAttentionEqualsDenseWithTheChunkMask) {
  struct Case {
    int64_t t;
    int32_t left, right;
    bool flash;
  };
  for (const Case& c : {Case{12, 4, 1, false}, Case{11, 6, 2, false}, Case{1, 0, 3, false}, Case{10, 3, 1, true}}) {
    SCOPED_TRACE(testing::Message() << "T " << c.t << " context " << c.left << "/" << c.right << " flash " << c.flash);
    // T = 12 with context 4 / 1 gives chunks of 2, windows of 6 keys and 6 windows. T = 11 with 6
    // / 2 gives 4 chunks of 3, so one place is padding, and T = 1 with right context 3 fills one
    // of 4 places.
    const WindowGeometry g = window_geometry(c.t, c.left, c.right);
    const int64_t chunk = g.chunk, lc = g.left_chunks, wn = g.keys, l = g.left, n = g.n;
    const std::vector<float> x = random_values(8, static_cast<size_t>(kD * c.t));

    GraphRun run(w());
    ConformerBlockOptions o = base_options();
    o.windowed = 1;
    o.att_left = c.left;
    o.att_right = c.right;
    o.flash = c.flash;
    o.att_mask = run.buffer({wn, chunk, 1, n}, g.mask);
    ggml_tensor* xt = run.buffer({kD, c.t, 1}, x);
    // The rows cover distances inside one window, not over the whole utterance: for 4 / 1 there
    // are 7, starting at 5.
    ggml_tensor* pt = run.buffer({kD, wn + chunk - 1}, positions(l + chunk - 1, wn + chunk - 1));
    ggml_tensor* out = block(run.ctx(), xt, pt, bw(), o, nullptr);
    ASSERT_TRUE(run.run({out}, "windowed"));
    // The padded places of the last chunk must not show up in the output: 11 frames in 4 chunks of
    // 3 still come out as 11.
    ASSERT_EQ(out->ne[1], c.t);

    ConformerBlockOptions dense = base_options();
    dense.att_style = 1;
    dense.flash = c.flash;
    // The same rule in whole frames: a query sees its own chunk and `lc` chunks before it. With
    // chunks of 2 and two left chunks, frame 7 is in chunk 3 and sees chunks 1 to 3, keys 2 to 7.
    std::vector<float> mask = mask_of(c.t, c.t, [&](int64_t i, int64_t j) {
      return j / chunk <= i / chunk && j / chunk >= i / chunk - lc;
    });
    const std::vector<float> want = run_block(x, c.t, positions(c.t - 1, 2 * c.t - 1), 2 * c.t - 1, dense, &mask);
    EXPECT_LT(orlay_testing::relative_error(run.read(out), want), c.flash ? 2e-3 : 1e-5);
  }
}

// The plain form serves as reference for the flash form with each way of storing keys and values.
// The bound is far wider than between two plain forms, because flash adds its position bias in
// F16.
TEST_F(ConformerBlocks, FlashAttentionIsCloseToPlain) {
  const int64_t t = 10;
  const std::vector<float> x = random_values(9, static_cast<size_t>(kD * t));
  ConformerBlockOptions plain = base_options();
  const std::vector<float> want = run_block(x, t, positions(t - 1, 2 * t - 1), 2 * t - 1, plain);
  // 0 is GGML_TYPE_F32, so the loop covers F32, F16 and the automatic choice.
  for (const int32_t kv : {0, static_cast<int32_t>(GGML_TYPE_F16), kFlashKvAuto}) {
    SCOPED_TRACE(kv);
    ConformerBlockOptions flash = base_options();
    flash.flash = 1;
    flash.flash_kv_type = kv;
    EXPECT_LT(orlay_testing::relative_error(run_block(x, t, positions(t - 1, 2 * t - 1), 2 * t - 1, flash), want), 3e-3);
  }
}

// Flash's position scores made one head at a time (past the byte bound) or
// all heads in one product: the same values.
TEST_F(ConformerBlocks, FlashScoresPerHeadEqualAllHeads) {
  const int64_t t = 10;
  const std::vector<float> x = random_values(12, static_cast<size_t>(kD * t));
  ConformerBlockOptions all = base_options();
  all.flash = 1;
  const std::vector<float> want = run_block(x, t, positions(t - 1, 2 * t - 1), 2 * t - 1, all);
  ConformerBlockOptions per_head = all;
  per_head.flash_bias_bytes = 1;  // one head a group
  // Compared for exact equality, not within a tolerance: grouping the heads changes how much is
  // computed at once, but not a single operation on a value.
  EXPECT_EQ(run_block(x, t, positions(t - 1, 2 * t - 1), 2 * t - 1, per_head), want);
}

// Three steps of `step` frames with the attention (or K/V) cache holding the
// previous step and a causal conv cache, against one pass over all frames
// with the chunk mask and the same causal convolution.
TEST_F(ConformerBlocks, StreamingStepsWithCachesEqualOnePass) {
  // Twelve frames in three steps of 4. The attention cache holds 4 frames, and the convolution
  // cache K - 1, which is all a causal kernel looks back.
  const int64_t step = 4;
  const int64_t steps = 3;
  const int64_t total = step * steps;
  const int64_t l = step;  // attention cache: the previous step
  const int64_t left = kKernel - 1;
  const std::vector<float> x = random_values(10, static_cast<size_t>(kD * total));

  ConformerBlockOptions full = base_options();
  full.att_style = 1;
  full.conv_left = static_cast<int32_t>(left);
  full.conv_right = 0;
  // The one pass may see what a step sees: its own 4 frames and the 4 before. Frame 9 is in step
  // 2, so keys 4 to 11 are open to it, later frames of its own step included.
  std::vector<float> mask = mask_of(total, total, [&](int64_t i, int64_t j) {
    return j / step <= i / step && j / step >= i / step - 1;
  });
  const std::vector<float> want = run_block(x, total, positions(total - 1, 2 * total - 1), 2 * total - 1, full, &mask);
  // run_block returns an empty vector on failure, and there would be nothing to compare the steps
  // with.
  ASSERT_FALSE(want.empty());

  for (const bool kv_mode : {false, true}) {
    SCOPED_TRACE(kv_mode ? "K/V caches" : "input cache");
    // All caches start as zeros. For the convolution this equals the zero padding in front of the
    // one pass. For the attention zeros would still act as keys, so the padding mask of the first
    // step closes them.
    std::vector<float> att_cache(static_cast<size_t>(kD * l), 0.0f);
    std::vector<float> k_cache = att_cache, v_cache = att_cache;
    std::vector<float> conv_cache(static_cast<size_t>(left * kD), 0.0f);
    std::vector<float> got;
    // Each step builds its own graph. State passes from one step to the next only through the host
    // vectors, which are read back after the run.
    for (int64_t s = 0; s < steps; ++s) {
      GraphRun run(w());
      ConformerBlockOptions o = base_options();
      o.conv_left = static_cast<int32_t>(left);
      o.conv_right = 0;
      // The block adds its cache copies to this graph. They hang on no output of the block, so
      // without it nothing would bring them into the run.
      o.cache_graph = run.graph();
      // Input and destination are separate tensors, so writing the new cache cannot disturb the
      // values still being read. The output flag keeps ggml's allocator from reusing the
      // destination's memory.
      auto cache_pair = [&](ggml_tensor** in, ggml_tensor** out, std::vector<int64_t> ne, const std::vector<float>& v) {
        *in = run.buffer(ne, v);
        *out = run.buffer(ne, std::vector<float>(v.size(), 0.0f));
        ggml_set_output(*out);
      };
      cache_pair(&o.att_cache, &o.att_cache_out, {kD, l}, att_cache);
      cache_pair(&o.conv_cache, &o.conv_cache_out, {left, kD}, conv_cache);
      // The input cache is bound in this mode too but never refreshed, so it stays zero. The
      // result can match only if the context comes from the K/V caches.
      if (kv_mode) {
        cache_pair(&o.k_cache, &o.k_cache_out, {kD, l}, k_cache);
        cache_pair(&o.v_cache, &o.v_cache_out, {kD, l}, v_cache);
      }
      // The first step's cache holds no frames yet.
      o.pad_mask = run.buffer({l + step, step}, mask_of(step, l + step, [&](int64_t, int64_t j) { return s > 0 || j >= l; }));
      // Cuts out the frames of this step. Step 1 takes frames 4 to 7.
      const std::vector<float> xs(x.begin() + s * step * kD, x.begin() + (s + 1) * step * kD);
      ggml_tensor* xt = run.buffer({kD, step, 1}, xs);
      // The 4 queries meet 4 + 4 = 8 keys, which needs 4 + 8 - 1 = 11 rows, starting at distance
      // 7.
      ggml_tensor* pt = run.buffer({kD, 2 * step + l - 1}, positions(l + step - 1, 2 * step + l - 1));
      ggml_tensor* out = block(run.ctx(), xt, pt, bw(), o, nullptr);
      ASSERT_TRUE(run.run({out}, "stream"));
      const std::vector<float> part = run.read(out);
      // The parts are joined in step order, so `got` ends up with the layout of the one pass and
      // can be compared in a single call.
      got.insert(got.end(), part.begin(), part.end());
      // Reading is possible only after the run. The new values become the input of the next step.
      if (!kv_mode) att_cache = run.read(o.att_cache_out);
      conv_cache = run.read(o.conv_cache_out);
      if (kv_mode) {
        k_cache = run.read(o.k_cache_out);
        v_cache = run.read(o.v_cache_out);
      }
    }
    // One comparison over all 12 frames: an error in any cache would show from the second step on,
    // where the caches first hold real frames.
    EXPECT_LT(orlay_testing::relative_error(got, want), 1e-5);
  }
}

TEST_F(ConformerBlocks, CacheUpdateShiftsOrReplaces) {
  // The attention cache after a step is the last L frames of (cache, LN_attn(ff1(x))).
  const int64_t l = 5;
  // Fewer frames than the cache holds, as many, and more. With 2 the cache keeps its last 3 frames
  // and takes 2 new ones, with 5 it is replaced, and with 8 only the last 5 new frames remain.
  for (const int64_t t : {2, 5, 8}) {
    SCOPED_TRACE(t);
    GraphRun run(w());
    ConformerBlockOptions o = base_options();
    o.cache_graph = run.graph();
    const std::vector<float> cache = random_values(12, static_cast<size_t>(kD * l));
    o.att_cache = run.buffer({kD, l}, cache);
    o.att_cache_out = run.buffer({kD, l}, std::vector<float>(cache.size(), 0.0f));
    ggml_set_output(o.att_cache_out);
    ggml_tensor* x = run.buffer({kD, t, 1}, random_values(13, static_cast<size_t>(kD * t)));
    // T queries over L + T keys need 2T + L - 1 rows: for T = 2 that is 8, starting at distance 6.
    ggml_tensor* pos = run.buffer({kD, 2 * t + l - 1}, positions(l + t - 1, 2 * t + l - 1));
    ggml_tensor* out = block(run.ctx(), x, pos, bw(), o, nullptr);
    using S = ConformerBlockWeights;
    const ConformerBlockWeights b = bw();
    // Builds the attention's normalized input a second time from the same weights, since the block
    // hands out only its final output.
    ggml_tensor* a = layer_norm(run.ctx(), ff_half(run.ctx(), x, b[S::kNormFf1W], b[S::kNormFf1B], b[S::kFf1W1],
                                                   b[S::kFf1B1], b[S::kFf1W2], b[S::kFf1B2]),
                                b[S::kNormAttnW], b[S::kNormAttnB]);
    ASSERT_TRUE(run.run({out, a}, "cache_rule"));
    std::vector<float> expected(cache);
    const std::vector<float> fresh = run.read(a);
    expected.insert(expected.end(), fresh.begin(), fresh.end());
    // Drops frames from the front until L are left. After 2 new frames the vector holds 7, so the
    // 2 oldest go.
    expected.erase(expected.begin(), expected.end() - kD * l);
    EXPECT_LT(orlay_testing::relative_error(run.read(o.att_cache_out), expected), 1e-6);
  }
}

TEST_F(ConformerBlocks, ConvContextEdgeCases) {
  const int64_t t = 7;
  const std::vector<float> x = random_values(14, static_cast<size_t>(kD * t));
  // Runs the module once under the given contexts. `cache_after` may be given only together with
  // `with_cache`, because the destination it looks at does not exist otherwise.
  auto conv = [&](int32_t left, int32_t right, bool with_cache, std::vector<float>* cache_after) {
    GraphRun run(w());
    ConformerBlockOptions o = base_options();
    o.conv_left = left;
    o.conv_right = right;
    if (with_cache) {
      o.cache_graph = run.graph();
      // The input is filled with 5 so that reading it changes the result, and the destination with
      // 7 so that a missing write can be seen. The extent is at least 1, which keeps the tensors
      // from being empty when `left` is 0 or negative.
      o.conv_cache = run.buffer({std::max<int64_t>(left, 1), kD}, std::vector<float>(static_cast<size_t>(std::max(left, 1) * kD), 5.0f));
      o.conv_cache_out = run.buffer({std::max<int64_t>(left, 1), kD}, std::vector<float>(static_cast<size_t>(std::max(left, 1) * kD), 7.0f));
      ggml_set_output(o.conv_cache_out);
    }
    ggml_tensor* y = conv_module(run.ctx(), run.buffer({kD, t, 1}, x), bw(), o);
    // EXPECT, because the lambda returns a value and ASSERT would not compile in it.
    EXPECT_TRUE(run.run({y}, "conv_context"));
    // A destination no copy reaches is not even part of the graph.
    if (cache_after) *cache_after = o.conv_cache_out->buffer ? run.read(o.conv_cache_out) : std::vector<float>{};
    return run.read(y);
  };
  const std::vector<float> symmetric = conv(-1, -1, false, nullptr);
  // Equal contexts pad symmetrically: the cache is neither read nor written.
  std::vector<float> untouched;
  EXPECT_LT(orlay_testing::relative_error(conv(2, 2, true, &untouched), symmetric), 1e-6);
  // Empty here means that the destination got no buffer: no node of the graph wrote to it.
  EXPECT_TRUE(untouched.empty());
  // A negative right context falls back to (K - 1) / 2 on both sides.
  EXPECT_LT(orlay_testing::relative_error(conv(4, -1, false, nullptr), symmetric), 1e-6);
  // A causal context reads the cache (another result than zeros in front)
  // and writes its last frames back.
  std::vector<float> written;
  // The two runs differ only in the cache: fives in front of the first frame against zero padding.
  EXPECT_GT(orlay_testing::relative_error(conv(4, 0, true, &written), conv(4, 0, false, nullptr)), 1e-3);
  // Four frames for each of the 32 channels. Not all of them may still be 7, which shows that the
  // copy took place.
  EXPECT_EQ(written.size(), static_cast<size_t>(4 * kD));
  EXPECT_FALSE(std::all_of(written.begin(), written.end(), [](float v) { return v == 7.0f; }));
}

TEST_F(ConformerBlocks, SubsamplingFrameCounts) {
  struct Case {
    int64_t t;
    bool causal;
    int64_t frames;
  };
  // Symmetric padding takes 17 frames over 9 and 5 to 3. The causal cases show its own counts: 16
  // frames give 3, where symmetric padding would give 8, 4 and then 2.
  for (const Case& c : {Case{1, false, 1}, Case{2, false, 1}, Case{17, false, 3}, Case{64, false, 8},
                        Case{1, true, 1}, Case{16, true, 3}, Case{40, true, 6}}) {
    SCOPED_TRACE(testing::Message() << c.t << (c.causal ? " causal" : " symmetric"));
    GraphRun run(w());
    ConformerConvOptions conv;
    conv.causal_pad = c.causal;
    PreEncodeMasks masks;
    ggml_tensor* mel = run.buffer({c.t, kMels, 1, 1}, random_values(15, static_cast<size_t>(c.t * kMels)));
    // The graph is built but never computed, so the masks need no values. The checks below read
    // only shapes, names and flags.
    ggml_tensor* out = pre_encode(run.ctx(), pre_weights(w(), c.causal), mel, conv, "p", nullptr, &masks);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->ne[1], c.frames);
    EXPECT_EQ(masks.valid_s3->ne[1], c.frames);
    // The default options mask with the valid masks alone, and the pointer stays null instead of
    // naming an unused tensor.
    EXPECT_EQ(masks.extent_s2, nullptr);
    // The mask names are fixed and do not follow the prefix "p", while the output's name does. A
    // caller looks the masks up by these names or through the struct to fill them, hence the input
    // flag.
    EXPECT_STREQ(ggml_get_name(masks.valid_s1), "pre_encode.valid_mask.s1");
    EXPECT_TRUE(masks.valid_s1->flags & GGML_TENSOR_FLAG_INPUT);
    EXPECT_STREQ(ggml_get_name(out), "p.out");
  }
}

// For query i and key j the shift must pick the score of distance index j - i + m - 1. With m = 5,
// row 1 column 0 takes entry 3, row 4 column 0 takes entry 0 and row 0 column 4 takes entry 8.
TEST_F(ConformerBlocks, ShawRelShiftIsTheIndexFormula) {
  const int64_t m = 5, n = 2 * m - 1, a = 3, b = 2;
  const std::vector<float> x = random_values(16, static_cast<size_t>(n * m * a * b));
  GraphRun run(w());
  ggml_tensor* y = shaw_rel_shift(run.ctx(), run.buffer({n, m, a, b}, x));
  ASSERT_TRUE(run.run({y}, "shaw"));
  // The width stays n after the shift. Only the first m columns of each row are compared, as those
  // are the ones that stand for keys.
  ASSERT_EQ(y->ne[0], n);
  const std::vector<float> got = run.read(y);
  // Each of the a * b = 6 planes is shifted on its own, so an offset carried over from one plane
  // to the next would show.
  for (int64_t k = 0; k < a * b; ++k)
    for (int64_t i = 0; i < m; ++i)
      for (int64_t j = 0; j < m; ++j) {
        EXPECT_EQ(got[static_cast<size_t>((k * m + i) * n + j)], x[static_cast<size_t>((k * m + i) * n + (j - i + m - 1))])
            << "j " << j << " i " << i;
      }
}

TEST_F(ConformerBlocks, DepthwiseOverChannelMajorFramesIsTheTapSum) {
  struct Case {
    int64_t c, t, b, k;
    int stride, pad;
    ggml_type kernel_type;
    int right = -1;  // zero frames after x; -1 for `pad`
  };
  // Fewer than 3 channels or a single frame go the frame-major way in ggml's
  // kernel; 20 channels leave a tail past a 16-float vector, 80 one past 64
  // channels, 45 and 39 ones past 32 and 40 (8-float vectors); an even kernel
  // pads one frame more on the right, and a frame may see no input at all.
  for (const Case& c : {Case{1, 7, 1, 3, 1, 1, GGML_TYPE_F32}, Case{2, 9, 2, 5, 2, 2, GGML_TYPE_F32},
                        Case{5, 11, 1, 3, 1, 1, GGML_TYPE_F32}, Case{20, 13, 2, 7, 2, 3, GGML_TYPE_F32},
                        Case{32, 8, 1, 15, 1, 7, GGML_TYPE_F16}, Case{20, 1, 2, 5, 1, 2, GGML_TYPE_F32},
                        Case{8, 1, 1, 3, 1, 1, GGML_TYPE_F32}, Case{80, 10, 2, 8, 1, 3, GGML_TYPE_F32, 4},
                        Case{64, 3, 1, 4, 1, 0, GGML_TYPE_F16, 6}, Case{16, 2, 1, 3, 2, 4, GGML_TYPE_F32, 0},
                        Case{45, 9, 2, 5, 1, 2, GGML_TYPE_F32}, Case{39, 12, 1, 4, 2, 1, GGML_TYPE_F32, 2}}) {
    // -1 cannot be a real padding, so it can stand for "same as the left side", while an explicit
    // 0 still means no frames on the right.
    const int right = c.right < 0 ? c.pad : c.right;
    SCOPED_TRACE(testing::Message() << "C " << c.c << " T " << c.t << " B " << c.b << " K " << c.k << " stride "
                                    << c.stride << " padding " << c.pad << " / " << right);
    const std::vector<float> x = random_values(21, static_cast<size_t>(c.c * c.t * c.b));
    std::vector<float> taps(static_cast<size_t>(c.k * c.c));
    // Eighths hold in F16 exactly, so both kernel types sum the same values.
    for (size_t i = 0; i < taps.size(); ++i) taps[i] = static_cast<float>(static_cast<int>(i % 17) - 8) / 8.0f;
    GraphRun run(w());
    ggml_tensor* y = conv1d_depthwise_channels(run.ctx(), run.buffer({c.k, c.c}, taps, c.kernel_type),
                                               run.buffer({c.c, c.t, c.b}, x), c.stride, c.pad, right);
    ASSERT_NE(y, nullptr);
    // The vector form wherever this processor runs one, so the sums below check it.
    EXPECT_EQ(y->op == GGML_OP_CUSTOM, orlay::host_avx512_fma() || orlay::host_avx2_fma());
    // With 8 taps, padding 3 and 4 keeps 10 frames at (10 + 3 + 4 - 8) / 1 + 1 = 10.
    const int64_t t_out = (c.t + c.pad + right - c.k) / c.stride + 1;
    ASSERT_EQ(y->ne[0], c.c);
    ASSERT_EQ(y->ne[1], t_out);
    ASSERT_EQ(y->ne[2], c.b);
    ASSERT_TRUE(run.run({y}, "dw"));
    const std::vector<float> got = run.read(y);
    for (int64_t u = 0; u < c.b; ++u)
      for (int64_t o = 0; o < t_out; ++o)
        for (int64_t ch = 0; ch < c.c; ++ch) {
          // The plain sum, in double precision, is the reference. It shares no code with the
          // kernels under test.
          double want = 0.0;
          for (int64_t j = 0; j < c.k; ++j) {
            // Frames outside the input count as zero and are left out. In the case with 2 frames,
            // 3 taps, stride 2 and padding 4, output frame 0 covers frames -4 to -2, so its sum
            // has no terms and must be 0.
            const int64_t f = o * c.stride + j - c.pad;
            if (f >= 0 && f < c.t) {
              want += static_cast<double>(taps[static_cast<size_t>(ch * c.k + j)]) *
                      x[static_cast<size_t>((u * c.t + f) * c.c + ch)];
            }
          }
          EXPECT_NEAR(got[static_cast<size_t>((u * t_out + o) * c.c + ch)], want, 1e-5)
              << "frame " << o << " channel " << ch << " utterance " << u;
        }
  }
  // The kernel has 4 channels and the input 5. The call must return null with one log line instead
  // of reaching ggml.
  GraphRun run(w());
  EXPECT_EQ(conv1d_depthwise_channels(run.ctx(), run.buffer({3, 4}, std::vector<float>(12, 0.0f)),
                                      run.buffer({5, 6, 1}, std::vector<float>(30, 0.0f)), 1, 1),
            nullptr);
  expect_refusal("conformer conv1d_depthwise_channels:");
}

TEST_F(ConformerBlocks, ShortTapProductsAreThePlainSums) {
  struct Case {
    int64_t taps, m, n;
    ggml_type a_type;
  };
  // 9 and 127 taps are padded (F16 made F32 first); 32 goes through as it is.
  for (const Case& c : {Case{9, 8, 5, GGML_TYPE_F32}, Case{127, 3, 7, GGML_TYPE_F16}, Case{32, 4, 6, GGML_TYPE_F16}}) {
    SCOPED_TRACE(testing::Message() << c.taps << " taps");
    std::vector<float> a(static_cast<size_t>(c.taps * c.m));
    // Eighths hold in F16 exactly.
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(static_cast<int>(i % 13) - 6) / 8.0f;
    const std::vector<float> b = random_values(23, static_cast<size_t>(c.taps * c.n));
    GraphRun run(w());
    // Laid out as ggml's matrix product: the taps are the shared inner extent, and the result is
    // [m, n].
    ggml_tensor* y = orlay::tap_product(run.ctx(), run.buffer({c.taps, c.m}, a, c.a_type), run.buffer({c.taps, c.n}, b));
    ASSERT_EQ(y->ne[0], c.m);
    ASSERT_EQ(y->ne[1], c.n);
    ASSERT_TRUE(run.run({y}, "taps"));
    const std::vector<float> got = run.read(y);
    // Entry (i, j) is the dot product of row i of `a` with row j of `b`, summed in double. The
    // wide bound of 2e-2 applies only to the F16 case with 32 taps, which is computed without
    // going to F32 first.
    for (int64_t j = 0; j < c.n; ++j)
      for (int64_t i = 0; i < c.m; ++i) {
        double want = 0.0;
        for (int64_t t = 0; t < c.taps; ++t) {
          want += static_cast<double>(a[static_cast<size_t>(i * c.taps + t)]) * b[static_cast<size_t>(j * c.taps + t)];
        }
        // F16 operands round the other side too.
        EXPECT_NEAR(got[static_cast<size_t>(j * c.m + i)], want, c.a_type == GGML_TYPE_F16 && c.taps % 16 == 0 ? 2e-2 : 1e-4)
            << "row " << i << " column " << j;
      }
  }
}

TEST(SanmPositions, TableFromPositionOne) {
  std::vector<float> table;
  // Width 3 gives half = 1, and the exponent's divisor half - 1 would be 0. The table then has its
  // full size of 3 * 4 but holds zeros.
  orlay::sanm::sinusoid_positions(table, 3, 4);
  EXPECT_EQ(table, std::vector<float>(12, 0.0f));
  // The same vector is used again on purpose: the call has to resize it from 12 to 27 entries and
  // leave nothing of the old table.
  orlay::sanm::sinusoid_positions(table, 9, 3);
  ASSERT_EQ(table.size(), 27u);
  const int h = 4;
  for (int r = 0; r < 3; ++r) {
    for (int i = 0; i < h; ++i) {
      // The rates fall geometrically from 1 at i = 0 to 1 / 10000 at i = 3. The sines fill the
      // first half of a row and the cosines the second.
      const double inv = std::exp(-i * std::log(10000.0) / (h - 1));
      // Counting starts at 1, so the first row begins with sin(1) and not with sin(0) = 0.
      EXPECT_FLOAT_EQ(table[static_cast<size_t>(r * 9 + i)], static_cast<float>(std::sin((r + 1) * inv)));
      EXPECT_FLOAT_EQ(table[static_cast<size_t>(r * 9 + h + i)], static_cast<float>(std::cos((r + 1) * inv)));
    }
    EXPECT_EQ(table[static_cast<size_t>(r * 9 + 8)], 0.0f);  // odd width: last column stays 0
  }
  // Zero positions must empty the vector, not leave the 27 earlier values in it.
  orlay::sanm::sinusoid_positions(table, 8, 0);
  EXPECT_TRUE(table.empty());
}

TEST(ConvSwitches, EnvironmentDecidesBeforeTheBackEnd) {
  struct Case {
    const char* on;
    const char* off;
    const char* backend;
    bool want;
  };
  // The rows fix the order of precedence: "on" set to 1 wins even against "off", then "off"
  // decides, then the back end, where CPU and null give true and Vulkan0 false. An empty string or
  // 0 in "off" does not switch anything off.
  const Case cases[] = {
      {nullptr, nullptr, "CPU", true},   {nullptr, nullptr, "Vulkan0", false}, {nullptr, nullptr, nullptr, true},
      {"1", nullptr, "Vulkan0", true},   {nullptr, "1", "CPU", false},         {"1", "1", "CPU", true},
      {"0", nullptr, "Vulkan0", false},  {"", "1", "CPU", false},              {nullptr, "0", "CPU", true},
      {nullptr, "", "CPU", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.on ? c.on : "-") << "/" << (c.off ? c.off : "-") << " " << (c.backend ? c.backend : "null"));
    // Both variables are set or removed for every row, so no value is left over from the row
    // before.
    c.on ? setenv("ORLAY_CONV_DIRECT_PW", c.on, 1) : unsetenv("ORLAY_CONV_DIRECT_PW");
    c.off ? setenv("ORLAY_CONV_NO_DIRECT_PW", c.off, 1) : unsetenv("ORLAY_CONV_NO_DIRECT_PW");
    EXPECT_EQ(use_direct_pointwise_conv(c.backend), c.want);
  }
  // The environment belongs to the whole process, and other tests build convolutions too.
  unsetenv("ORLAY_CONV_DIRECT_PW");
  unsetenv("ORLAY_CONV_NO_DIRECT_PW");
  setenv("ORLAY_TEST_TRISTATE_OFF", "yes", 1);
  // "yes" is enough to count as set, and the off variable beats the default of true. With neither
  // variable set, the two calls after it return the default they are given.
  EXPECT_FALSE(env_tristate("ORLAY_TEST_TRISTATE_ON", "ORLAY_TEST_TRISTATE_OFF", true));
  unsetenv("ORLAY_TEST_TRISTATE_OFF");
  EXPECT_TRUE(env_tristate("ORLAY_TEST_TRISTATE_ON", "ORLAY_TEST_TRISTATE_OFF", true));
  EXPECT_FALSE(env_tristate("ORLAY_TEST_TRISTATE_ON", "ORLAY_TEST_TRISTATE_OFF", false));
}

TEST_F(ConformerBlocks, ShapesGgmlWouldAbortOnAreRefused) {
  // This run only lends its context and is never computed. The refusals are decided from types and
  // shapes while building, so tensors without data are enough.
  GraphRun run(w());
  ggml_context* ctx = run.ctx();
  const int64_t t = 6;
  ggml_tensor* x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, kD, t, 1);
  ggml_tensor* pos = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kD, 2 * t - 1);
  using S = ConformerBlockWeights;

  ConformerBlockOptions o = base_options();
  o.n_heads = 5;  // 32 % 5
  // The attention refuses inside the block, and the block passes the null on without a line of its
  // own. expect_refusal would not accept a second line.
  EXPECT_EQ(block(ctx, x, pos, bw(), o, nullptr), nullptr);
  expect_refusal("conformer rel_pos_mhsa: d_model=32 is not a multiple of n_heads=5");
  EXPECT_EQ(rel_pos_mhsa(ctx, x, pos, bw(), o, nullptr, nullptr, nullptr), nullptr);
  expect_refusal("conformer rel_pos_mhsa: d_model=32 is not a multiple of n_heads=5");

  o = base_options();
  // A record of tensor pointers, so replacing a slot in the copy leaves the loaded weights as they
  // are. Each variant below spoils a single slot, which ties the message to that slot.
  ConformerBlockWeights wrong = bw();
  wrong.t[S::kQW] = w().get("pre.out.weight");  // [8, 32]
  EXPECT_EQ(block(ctx, x, pos, wrong, o, nullptr), nullptr);
  expect_refusal("conformer rel_pos_mhsa: attention weights do not fit");
  wrong = bw();
  // The first linear layer in place of the second has its input and output widths the wrong way
  // round.
  wrong.t[S::kFf2W2] = w().get("L.ff2.linear1.weight");
  EXPECT_EQ(block(ctx, x, pos, wrong, o, nullptr), nullptr);
  expect_refusal("conformer block: feed-forward weights do not fit");
  wrong = bw();
  wrong.t[S::kNormOutW] = w().get("L.ff1.linear1.bias");
  EXPECT_EQ(block(ctx, x, pos, wrong, o, nullptr), nullptr);
  expect_refusal("conformer block: layer norm weights do not fit");

  // `o` still holds the base options at this point, so the kernel size is the only thing that does
  // not fit.
  o.conv_kernel = 3;  // the depthwise kernel holds 5 taps
  EXPECT_EQ(block(ctx, x, pos, bw(), o, nullptr), nullptr);
  expect_refusal("conformer conv_module: convolution weights do not fit");
  EXPECT_EQ(conv_module(ctx, x, bw(), o), nullptr);
  expect_refusal("conformer conv_module: convolution weights do not fit");
  o = base_options();
  o.conv_left = 1;
  o.conv_right = 1;  // 2 frames of context for a 5-tap kernel shortens the layer
  // The module alone could compute this, but the block adds its result to the input, and 6 + 2 - 4
  // = 4 frames cannot be added to 6.
  EXPECT_EQ(block(ctx, x, pos, bw(), o, nullptr), nullptr);
  expect_refusal("conformer block: the convolution module turns 6 frames into 4");

  o = base_options();
  ggml_tensor* empty = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, kD, 0, 1);
  // Zero frames are refused by the block itself, before any part of it is built.
  EXPECT_EQ(block(ctx, empty, pos, bw(), o, nullptr), nullptr);
  expect_refusal("conformer block: input [32, 0, 1, 1] does not fit d_model=32");
  ggml_tensor* narrow = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, kD - 1, t, 1);
  EXPECT_EQ(block(ctx, narrow, pos, bw(), o, nullptr), nullptr);
  expect_refusal("conformer block: input [31, 6, 1, 1] does not fit d_model=32");

  // Positional rows too few for the relative shift.
  ggml_tensor* short_pos = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kD, t);
  // Six frames need 2 * 6 - 1 = 11 distances.
  EXPECT_EQ(block(ctx, x, short_pos, bw(), o, nullptr), nullptr);
  expect_refusal("conformer rel_pos_mhsa: 6 positional rows cover 6 distances, the scores need 11");

  // Caches whose frame extents do not fit.
  o.att_cache = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kD + 1, 4);
  EXPECT_EQ(block(ctx, x, pos, bw(), o, nullptr), nullptr);
  expect_refusal("conformer block: att_cache must be F32 [32, L]");
  // From here the input cache fits, and only its destination, one frame shorter, does not.
  o.att_cache = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kD, 4);
  o.att_cache_out = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kD, 3);
  // With 4 cached frames there are 10 keys, so 6 + 10 - 1 = 15 rows are needed. They are given
  // here so that the destination is the only thing left to refuse.
  EXPECT_EQ(block(ctx, x, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kD, 2 * t + 3), bw(), o, nullptr), nullptr);
  expect_refusal("conformer block: att_cache_out");
  // Without a destination the cache is read only, which is allowed. The old table of 11 rows is
  // then what fails.
  o.att_cache_out = nullptr;
  // The attention step yields nothing (rectangular positions too short): so does the layer.
  EXPECT_EQ(block(ctx, x, pos, bw(), o, nullptr), nullptr);
  expect_refusal("conformer rel_pos_mhsa: rectangular pos_emb length 11 != T_q + T_kv - 1 = 15");
  o = base_options();
  o.conv_left = 4;
  o.conv_right = 0;
  // A left context of 4 needs 4 cached frames per channel, and this tensor has 3.
  o.conv_cache = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, kD);
  EXPECT_EQ(block(ctx, x, pos, bw(), o, nullptr), nullptr);
  expect_refusal("conformer conv_module: conv_cache must be F32 [4, 32]");

  // Windowed attention whose window mask does not fit.
  o = base_options();
  o.windowed = 1;
  o.att_left = 4;
  o.att_right = 1;
  o.att_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 6, 2, 1, 2);  // N would be 3
  // The 7 rows are right for windows of 6 keys and chunks of 2, so the refusal comes from the
  // window count in the mask alone.
  EXPECT_EQ(rel_pos_mhsa(ctx, x, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kD, 7), bw(), o, nullptr, nullptr, nullptr), nullptr);
  expect_refusal("conformer rel_pos_mhsa: invalid windowed chunk geometry (T=6 C=2 W=6 N=3 pos=7)");

  // Masks that do not broadcast over the scores.
  o = base_options();
  // The mask has one query row too many, 7 for 6 frames, which neither matches nor broadcasts.
  o.pad_mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, t, t + 1);
  EXPECT_EQ(rel_pos_mhsa(ctx, x, pos, bw(), o, nullptr, nullptr, nullptr), nullptr);
  expect_refusal("conformer rel_pos_mhsa: pad_mask");
  o = base_options();
  o.conv_mask = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, t + 1, 1, 1);
  EXPECT_EQ(conv_module(ctx, x, bw(), o), nullptr);
  expect_refusal("conformer conv_module: conv_mask");

  // An unknown flash K/V type.
  o = base_options();
  o.flash = 1;
  // Q4_0 is type number 2 in ggml, the number the message ends with.
  o.flash_kv_type = GGML_TYPE_Q4_0;
  EXPECT_EQ(rel_pos_mhsa(ctx, x, pos, bw(), o, nullptr, nullptr, nullptr), nullptr);
  expect_refusal("conformer rel_pos_mhsa: unsupported flash K/V type 2");
}

TEST_F(ConformerBlocks, PreEncodeRefusals) {
  GraphRun run(w());
  ggml_context* ctx = run.ctx();
  ggml_tensor* mel = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 20, kMels, 1, 1);
  // The causal subsampling leaves 3 bins per channel; the symmetric out weight expects 2.
  PreEncodeWeights pw = pre_weights(w(), false);
  ConformerConvOptions causal;
  causal.causal_pad = 1;
  // The 16 mel bins shrink to 3 per channel, and 3 * 4 channels = 12 does not match the 8 inputs
  // of the symmetric weight. The call after it is the reverse, 2 * 4 = 8 against 12.
  EXPECT_EQ(pre_encode(ctx, pw, mel, causal, "enc.pre_encode", "test", nullptr), nullptr);
  expect_refusal("test encoder: pre_encode_in mismatch: F'*C=12 but out_w expects 8");
  // Without a model name the message falls back to "conformer".
  EXPECT_EQ(pre_encode(ctx, pre_weights(w(), true), mel, {}, nullptr, nullptr, nullptr), nullptr);
  expect_refusal("conformer encoder: pre_encode_in mismatch: F'*C=8 but out_w expects 12");
  // Kernels that do not fit each other.
  pw.conv3_w = w().get("L.conv.pointwise2.weight");
  // The pointwise kernel was replaced by one from the convolution module, whose channel counts do
  // not continue those of the layers around it.
  EXPECT_EQ(pre_encode(ctx, pw, mel, {}, nullptr, "test", nullptr), nullptr);
  expect_refusal("test encoder: pre_encode kernels do not fit each other");
  // An empty or misshapen input.
  EXPECT_EQ(pre_encode(ctx, pre_weights(w(), false), ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 0, kMels, 1, 1), {}, nullptr,
                       "test", nullptr),
            nullptr);
  expect_refusal("test encoder: pre_encode input [0, 16, 1, 1]");
}

TEST_F(ConformerBlocks, SanmRefusals) {
  GraphRun run(w());
  ggml_context* ctx = run.ctx();
  orlay::sanm::SanmOptions o;
  o.n_heads = kHeads;
  o.d_model = kD;
  o.kernel = kFsmn;
  ggml_tensor* x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, kD, 5, 1);
  const auto s1 = sanm_weights(w(), 1);
  // The valid call comes first: it shows that these options and weights build without a message,
  // so each refusal below comes from the one thing changed.
  EXPECT_NE(orlay::sanm::layer(ctx, x, s1, o), nullptr);
  EXPECT_TRUE(log_lines().empty());
  // The first layer's weights take another width.
  EXPECT_EQ(orlay::sanm::layer_first(ctx, x, sanm_weights(w(), 0), o), nullptr);
  expect_refusal("sanm: norm1 weights do not fit width 32");
  // The weights of layer 0 do fit this input, but a plain layer adds its input to its output and
  // so needs the same width on both sides.
  EXPECT_EQ(orlay::sanm::layer(ctx, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, kSanmIn, 5, 1), sanm_weights(w(), 0), o), nullptr);
  expect_refusal("sanm layer: input width 20 differs from d_model=32");
  o.kernel = 4;  // even: the memory would lose a frame
  EXPECT_EQ(orlay::sanm::attention(ctx, x, s1, o), nullptr);
  expect_refusal("sanm attention: FSMN kernel must be odd");
  o.kernel = kFsmn;
  o.n_heads = 3;
  EXPECT_EQ(orlay::sanm::layer(ctx, x, s1, o), nullptr);
  expect_refusal("sanm attention: d_model=32 is not a multiple of n_heads=3");
  o.n_heads = kHeads;
  // Four keys for an input of 5 frames.
  o.att_mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 5);
  EXPECT_EQ(orlay::sanm::layer(ctx, x, s1, o), nullptr);
  expect_refusal("sanm attention: att_mask does not fit");
}

TEST_F(ConformerBlocks, ConvFunctionsRefuseKernelsThatDoNotFit) {
  GraphRun run(w());
  ggml_context* ctx = run.ctx();
  ggml_tensor* x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 3, kD, 1);  // 3 frames
  ggml_tensor* dw = w().get("L.conv.depthwise.weight");              // 5 taps
  // Three frames without padding are shorter than the 5 taps. With padding 2 on both sides the
  // same call fits, 3 + 4 - 4 = 3 frames, and must be accepted.
  EXPECT_EQ(conv1d_depthwise(ctx, dw, x, 1, 0, 1), nullptr);
  expect_refusal("conformer conv1d_depthwise:");
  EXPECT_NE(conv1d_depthwise(ctx, dw, x, 1, 2, 1), nullptr);
  EXPECT_EQ(conv1d_im2col(ctx, w().get("L.conv.pointwise1.weight"), ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 3, kD + 1, 1), 1, 0, 1), nullptr);
  expect_refusal("conv1d_im2col: kernel");
  // One channel more than the subsampling kernels take. The calls up to the channels-innermost one
  // all get this image, so each form has to make the check itself.
  ggml_tensor* img = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 8, 8, kPreChannels + 1, 1);
  EXPECT_EQ(conv2d_depthwise_im2col(ctx, w().get("pre.conv.2.weight"), img, 2, 2, 1, 1, 1, 1), nullptr);
  expect_refusal("conformer conv2d_depthwise_im2col:");
  EXPECT_EQ(conv2d_im2col(ctx, w().get("pre.conv.3.weight"), img, 1, 1, 0, 0, 1, 1), nullptr);
  expect_refusal("conformer conv2d_im2col:");
  EXPECT_EQ(conv1d_depthwise_direct(ctx, w().get("pre.conv.2.weight"), img, 2, 2, 1, 1, 1, 1), nullptr);
  expect_refusal("conformer conv_2d_dw_direct:");
  EXPECT_EQ(conv2d_im2col_channels(ctx, w().get("pre.conv.3.weight"), nullptr, img, 1, 1, 0, 0), nullptr);
  expect_refusal("conformer conv2d_im2col_channels:");
  ggml_tensor* channels_last = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, kPreChannels + 1, 8, 8, 1);
  EXPECT_EQ(conv2d_depthwise_channels(ctx, w().get("pre.conv.2.weight"), channels_last, 2, 2, 1, 1), nullptr);
  expect_refusal("conformer conv2d_depthwise_channels:");
  // The channel count is right this time, but a 1 x 1 image without padding is smaller than the 3
  // x 3 kernel.
  EXPECT_EQ(conv2d_depthwise_channels(ctx, w().get("pre.conv.2.weight"),
                                      ggml_new_tensor_4d(ctx, GGML_TYPE_F32, kPreChannels, 1, 1, 1), 2, 2, 0, 0),
            nullptr);
  expect_refusal("conformer conv2d_depthwise_channels:");
  // A kernel of another channel count does not fit; one frame does.
  EXPECT_EQ(conv1d_depthwise_channels(ctx, dw, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, kD + 1, 6, 1), 1, 2), nullptr);
  expect_refusal("conformer conv1d_depthwise_channels:");
  // The counterpart with the right channel count has to build, and so does a single frame, which
  // padding 2 extends to exactly 5.
  EXPECT_NE(conv1d_depthwise_channels(ctx, dw, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, kD, 6, 1), 1, 2), nullptr);
  EXPECT_NE(conv1d_depthwise_channels(ctx, dw, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, kD, 1, 1), 1, 2), nullptr);
}

}  // namespace

// The BatchNorm fold: values against double precision, and every statistic a
// file can spoil refused at load rather than folded into NaN.
namespace bn_fold {

// The statistics of one layer and the ways to spoil them. `type` applies to the variance alone,
// while `length` changes the size of all four tensors.
struct Layer {
  std::vector<float> gamma, beta, mean, var;
  ggml_type type = GGML_TYPE_F32;
  int64_t length = 0;  // 0: as many as the channels
  bool drop_var = false;
};

// Binds one layer's four statistics in a store on the CPU and folds them.
orlay_status fold(const std::vector<Layer>& layers, int64_t channels, orlay::WeightStore& store,
                  std::vector<ConformerLayerWeights>& bound) {
  if (store.choose_backends(nullptr, ORLAY_BACKEND_CPU, "test") != ORLAY_OK) return ORLAY_ERR_BACKEND;
  // Room for four tensors per layer and one more. The folded pairs are not made in this context.
  ggml_context* ctx = store.add_context(4 * layers.size() + 1);
  bound.assign(layers.size(), {});
  std::vector<std::pair<ggml_tensor*, const std::vector<float>*>> fill;
  for (size_t i = 0; i < layers.size(); ++i) {
    const Layer& l = layers[i];
    const int64_t n = l.length > 0 ? l.length : channels;
    const std::pair<ConformerLayerWeights::Slot, const std::vector<float>*> stats[] = {
        {ConformerLayerWeights::kBnW, &l.gamma},
        {ConformerLayerWeights::kBnB, &l.beta},
        {ConformerLayerWeights::kBnMean, &l.mean},
        {ConformerLayerWeights::kBnVar, &l.var}};
    for (const auto& [slot, values] : stats) {
      // The slot of a dropped variance stays null, as assign() above left it, which is how a
      // tensor missing from a file looks.
      if (slot == ConformerLayerWeights::kBnVar && l.drop_var) continue;
      const ggml_type type = slot == ConformerLayerWeights::kBnVar ? l.type : GGML_TYPE_F32;
      ggml_tensor* t = ggml_new_tensor_1d(ctx, type, n);
      bound[i].t[slot] = t;
      // Values are only noted here, because the tensors have no memory before allocate(). An F16
      // variance is left unfilled: it must be refused for its type, before its values matter.
      if (type == GGML_TYPE_F32) fill.emplace_back(t, values);
    }
  }
  if (store.allocate(ctx, true, "test") != ORLAY_OK) return ORLAY_ERR_OUT_OF_MEMORY;
  for (const auto& [t, values] : fill) {
    std::vector<float> v(*values);
    // Fits the values to the tensor: a layer with length 1 uses only its first value, and a list
    // that is too short is filled up with ones.
    v.resize(static_cast<size_t>(ggml_nelements(t)), 1.0f);
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
  }
  return fold_batch_norm(store, bound, channels, "test");
}

// Copies through the back end instead of reading t->data directly. The tensor must be F32, since
// the element count is taken as a count of floats.
std::vector<float> read(const ggml_tensor* t) {
  std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
  return v;
}

}  // namespace bn_fold

TEST_F(ConformerBlocks, BatchNormFoldMatchesDoublePrecision) {
  // The first layer is the neutral one. In the second, channel 0 gives 0.5 / sqrt(0.04001) =
  // 2.4997 as scale and 0.25 - 1.5 * 2.4997 = -3.4995 as shift, and channel 2 has variance 0,
  // where only eps keeps the scale finite, at about 949.
  const std::vector<bn_fold::Layer> layers = {
      {{1.0f, 1.0f, 1.0f}, {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f}},
      {{0.5f, -2.0f, 3.0f}, {0.25f, 1.0f, -0.5f}, {1.5f, -0.75f, 2.0f}, {0.04f, 9.0f, 0.0f}}};
  orlay::WeightStore store;
  std::vector<ConformerLayerWeights> bound;
  ASSERT_EQ(bn_fold::fold(layers, 3, store, bound), ORLAY_OK);
  for (size_t i = 0; i < layers.size(); ++i) {
    ASSERT_NE(bound[i].t[ConformerLayerWeights::kBnScale], nullptr);
    // The folded tensors must already have memory, as they are read right away.
    EXPECT_EQ(bound[i].t[ConformerLayerWeights::kBnScale]->buffer != nullptr, true);
    const auto scale = bn_fold::read(bound[i].t[ConformerLayerWeights::kBnScale]);
    const auto shift = bn_fold::read(bound[i].t[ConformerLayerWeights::kBnShift]);
    for (size_t c = 0; c < 3; ++c) {
      const auto& l = layers[i];
      // BatchNorm computes gamma * (x - mean) / sqrt(var + eps) + beta. Multiplied out, this is
      // scale * x + shift with the two values formed here.
      const double want_scale = l.gamma[c] / std::sqrt(static_cast<double>(l.var[c]) + 1e-5);
      EXPECT_NEAR(scale[c], want_scale, 1e-6 * std::fabs(want_scale)) << "layer " << i << " channel " << c;
      const double want_shift = l.beta[c] - l.mean[c] * want_scale;
      // The added 1 keeps the bound usable where the shift is exactly 0, as in the first layer. A
      // purely relative bound would then allow nothing.
      EXPECT_NEAR(shift[c], want_shift, 1e-6 * (1.0 + std::fabs(want_shift))) << "layer " << i << " channel " << c;
    }
  }
  // The raw statistics stay bound; the block record takes the folded pair.
  EXPECT_NE(bound[0].t[ConformerLayerWeights::kBnVar], nullptr);
  const ConformerBlockWeights b = bound[1].to_block_weights();
  EXPECT_EQ(b[ConformerBlockWeights::kConvScale], bound[1].t[ConformerLayerWeights::kBnScale]);
  // Variance 1 gives 0.999995 and not 1, which is well outside the few float steps EXPECT_FLOAT_EQ
  // allows. A fold that forgot eps would fail here.
  EXPECT_FLOAT_EQ(bn_fold::read(bound[0].t[ConformerLayerWeights::kBnScale])[0],
                  static_cast<float>(1.0 / std::sqrt(1.00001)));

  // No layers means nothing to fold: the call succeeds even on a store for which no back end was
  // chosen.
  orlay::WeightStore empty_store;
  std::vector<ConformerLayerWeights> none;
  EXPECT_EQ(fold_batch_norm(empty_store, none, 3, "test"), ORLAY_OK);
}

TEST_F(ConformerBlocks, BatchNormFoldRefusesStatisticsThatCannotFold) {
  const bn_fold::Layer good{{1, 1}, {0, 0}, {0, 0}, {1, 1}};
  struct Case {
    const char* name;
    bn_fold::Layer layer;
    const char* line;
  };
  // Copies the valid layer and applies one change, so each case differs from `good` in a single
  // respect.
  auto with = [&](auto change) {
    bn_fold::Layer l = good;
    change(l);
    return l;
  };
  // The bad layer is always layer 1, behind a valid layer 0. A variance of -1e-5 cancels eps and
  // leaves no positive number to take the root of, and an infinite mean passes the variance check
  // but makes the shift infinite. The short case is reported for the weight, the first statistic
  // looked at.
  const Case cases[] = {
      {"negative variance", with([](auto& l) { l.var = {1.0f, -1.0f}; }),
       "test: BatchNorm of layer 1, channel 1: running_var + eps = -0.99999 is not positive"},
      {"variance cancelling eps", with([](auto& l) { l.var = {1.0f, -1e-5f}; }), "channel 1: running_var + eps"},
      {"NaN variance", with([](auto& l) { l.var = {NAN, 1.0f}; }), "channel 0: running_var + eps = nan"},
      {"infinite mean", with([](auto& l) { l.mean = {0.0f, INFINITY}; }), "channel 1 folds to a value that is not finite"},
      {"F16 variance", with([](auto& l) { l.type = GGML_TYPE_F16; }), "test: BatchNorm running_var of layer 1 must be F32 [2]"},
      {"short statistics", with([](auto& l) { l.length = 1; }), "test: BatchNorm weight of layer 1 must be F32 [2]"},
      {"missing variance", with([](auto& l) { l.drop_var = true; }), "test: BatchNorm running_var of layer 1 is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp clears the list only once per test, and a line from the case before must not satisfy
    // this one.
    log_lines().clear();
    orlay::WeightStore store;
    std::vector<ConformerLayerWeights> bound;
    EXPECT_EQ(bn_fold::fold({good, c.layer}, 2, store, bound), ORLAY_ERR_GGUF_LOAD);
    // Searches all lines for a part of the text, unlike expect_refusal, so further messages logged
    // while the store is set up do no harm.
    bool seen = false;
    for (const LogLine& l : log_lines()) seen = seen || l.text.find(c.line) != std::string::npos;
    EXPECT_TRUE(seen) << c.line;
    // Nothing half-made: no layer got a folded pair.
    for (const auto& b : bound) EXPECT_EQ(b.t[ConformerLayerWeights::kBnScale], nullptr);
  }
}
