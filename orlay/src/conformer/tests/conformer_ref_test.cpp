// Every block's taps against the independent torch reference
// (tests/refs/conformer_ref.py) on synthetic weights: T odd and even, one and
// two utterances, F32 and F16 weights, each attention form, both subsampling
// paddings with masks on and off, the SAN-M layers. The reference runs under
// /usr/bin/python3 (torch, OpenBLAS); each case skips when it is missing.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "conformer/conformer.h"
#include "conformer/sanm.h"
#include "conformer/tests/conformer_fixture.h"
#include "testing/reference_kit.h"

namespace {

namespace fs = std::filesystem;
using namespace conformer_fixture;
using namespace orlay::conformer;
using orlay_testing::GraphRun;
using orlay_testing::ModelWeights;
using orlay_testing::random_values;
using nlohmann::json;

// QL_SOURCE_DIR ties the script to the source tree, so the tests find it whatever directory they
// are started from.
const fs::path kScript = fs::path(QL_SOURCE_DIR) / "orlay/src/conformer/tests/refs/conformer_ref.py";

// Tolerances [atol, rtol of the largest reference value] per path: F16
// weights round the activations to F16 in their products; the flash bias is
// F16 as well.
const json kTolF32 = {2e-5, 2e-5};
// A braced pair of numbers becomes a JSON array of two, which goes into the manifest's "tolerance"
// entry unchanged.
const json kTolF16 = {2e-3, 4e-3};
const json kTolFlash = {1e-4, 5e-4};
// The subsampling's ggml_conv_2d multiplies F16 columns.
const json kTolPreEncode = {1e-4, 1e-3};
// Twice kTolF16 in both entries, because the weights and the flash bias round here together.
const json kTolFlashF16 = {4e-3, 8e-3};

// Each test builds its graphs from a weight file written here, runs every case under a stage name,
// collects one manifest entry per case and hands the whole manifest to check() at the end.
// Googletest makes a new fixture for each test, so both weight files are written and loaded anew
// every time.
class ConformerReference : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so no case ever sees a weight set
  // that is only half loaded.
  void SetUp() override {
    for (int i = 0; i < 2; ++i) {
      orlay_testing::GgufBuilder b;
      add_weights(b, i == 0 ? GGML_TYPE_F32 : GGML_TYPE_F16);
      paths_[i] = dir_.file(i == 0 ? "f32.gguf" : "f16.gguf");
      ASSERT_TRUE(b.write(paths_[i]));
      ASSERT_TRUE(weights_[i].load(paths_[i]));
    }
  }

  // weights() and path() pick by the same index, 0 for F32 and 1 for F16. A case must pass the
  // same flag to both, or the reference would compute from another file than the graph did.
  const ModelWeights& weights(bool f16) const { return weights_[f16 ? 1 : 0]; }
  std::string path(bool f16) const { return paths_[f16 ? 1 : 0].string(); }

  // Runs the reference over the cases; skips when python or torch is missing.
  void check(const json& cases) {
    const fs::path manifest = dir_.file("cases.json");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the script opens it.
    std::ofstream(manifest) << cases.dump(1);
    const auto r = orlay_testing::run_reference(kScript, {manifest.string(), orlay_testing::dump_dir().string()});
    // GTEST_SKIP and its return leave only this function, not the calling test. That is enough as
    // long as check() stays the last statement of each test.
    if (r.code == -1) GTEST_SKIP() << "/usr/bin/python3 is missing";
    if (r.code == orlay_testing::kPythonSkip) GTEST_SKIP() << r.output;
    EXPECT_EQ(r.code, 0) << r.output;
    // Printed on success too, so the reference's own report stays in the test log and not only in
    // a failure message.
    std::cout << r.output;
  }

  // Declared first and therefore destroyed last: the directory with the two files outlives the
  // weights loaded from them.
  orlay_testing::TempDir dir_;
  fs::path paths_[2];
  ModelWeights weights_[2];
};

// Builds an additive attention mask: 0 keeps a score, minus infinity removes it in the softmax.
// `open` is asked per utterance, query and key, so the pattern need not be a band.
std::vector<float> band_mask(int64_t t_q, int64_t t_kv, int64_t b, auto open) {
  std::vector<float> m(static_cast<size_t>(t_q * t_kv * b));
  // Keys are innermost, as in a ggml tensor [t_kv, t_q, 1, b]. With 8 queries and 8 keys,
  // utterance 1, query 2, key 5 lands at (1 * 8 + 2) * 8 + 5 = 85.
  for (int64_t u = 0; u < b; ++u)
    for (int64_t i = 0; i < t_q; ++i)
      for (int64_t j = 0; j < t_kv; ++j) m[static_cast<size_t>((u * t_q + i) * t_kv + j)] = open(u, i, j) ? 0.0f : -INFINITY;
  return m;
}

// Runs whole blocks with a tap attached, so the intermediate tensors are compared as well as the
// output, and a mismatch can be traced to the step where it starts.
TEST_F(ConformerReference, BlockTapsMatch) {
  struct Case {
    std::string name;
    int64_t t, b;
    bool f16, flash;
    uint8_t direct_pw, direct_dw;
    int32_t conv_norm, conv_left, conv_right, kv_type;
    json tol;
  };
  // A context of -1 / -1 stands for the symmetric (K - 1) / 2 on each side. The last case puts all
  // K - 1 frames on the left, so no frame sees a later one, and takes the layer norm weights in
  // the convolution module.
  const std::vector<Case> cases = {
      {"block_t7_b1", 7, 1, false, false, 1, 0, 0, -1, -1, 0, kTolF32},
      {"block_t8_b2_im2col", 8, 2, false, false, 0, 0, 0, -1, -1, 0, kTolF32},
      {"block_t7_b2_f16", 7, 2, true, false, 1, 0, 0, -1, -1, 0, kTolF16},
      {"block_t8_b1_f16_im2col", 8, 1, true, false, 0, 1, 0, -1, -1, 0, kTolF16},
      {"block_t6_b1_flash", 6, 1, false, true, 1, 0, 0, -1, -1, kFlashKvAuto, kTolFlash},
      {"block_t9_b2_flash_f16", 9, 2, true, true, 1, 0, 0, -1, -1, kFlashKvAuto, kTolFlashF16},
      {"block_t8_b1_causal_ln", 8, 1, false, false, 1, 0, 1, kKernel - 1, 0, 0, kTolF32},
  };
  json manifest = json::array();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConformerBlockOptions o = base_options();
    o.flash = c.flash;
    o.flash_kv_type = c.kv_type;
    o.conv.direct_pointwise = c.direct_pw;
    o.conv.direct_depthwise = c.direct_dw;
    o.conv_norm = c.conv_norm;
    o.conv_left = c.conv_left;
    o.conv_right = c.conv_right;
    GraphRun run(weights(c.f16));
    ggml_tensor* x = run.input("x", {kD, c.t, c.b}, random_values(11, static_cast<size_t>(kD * c.t * c.b)));
    // T frames need the distances T - 1 down to -(T - 1): for T = 7 that is 13 rows, from 6 to -6.
    ggml_tensor* pos = run.input("pos", {kD, 2 * c.t - 1}, positions(c.t - 1, 2 * c.t - 1));
    // The tap points into this run's recorder, so `run` has to live until the graph has been
    // computed.
    ConformerTap tap{orlay_testing::TapRecorder::callback, &run.taps()};
    ggml_tensor* out = block(run.ctx(), x, pos, block_weights(weights(c.f16), c.conv_norm == 1), o, &tap);
    ASSERT_TRUE(run.run({out}, c.name));
    // "stage" repeats the name given to run.run(), which is how the reference's case is matched
    // with this run. The conv options must mirror `o`, while the kernel switches stay out because
    // they must not change any value.
    manifest.push_back({{"kind", "block"}, {"stage", c.name}, {"weights", path(c.f16)}, {"weight_prefix", "L."},
                        {"tolerance", c.tol},
                        {"options", {{"d_model", kD}, {"n_heads", kHeads}, {"conv_kernel", kKernel},
                                     {"conv_norm", c.conv_norm}, {"conv_left", c.conv_left},
                                     {"conv_right", c.conv_right}}}});
  }
  check(manifest);
}

// Calls the attention alone, without the rest of the block, once per form. All forms share one
// manifest, so the reference starts once for the whole test.
TEST_F(ConformerReference, AttentionFormsMatch) {
  json manifest = json::array();
  // Works on a copy of `options`, so a caller names only what differs from a plain square
  // attention. `inputs` lists the tensors the reference has to load under the names they got in
  // run.input().
  auto add = [&](const std::string& name, bool f16, const json& options, const json& inputs, const json& tol) {
    json o = options;
    o["d_model"] = kD;
    o["n_heads"] = kHeads;
    manifest.push_back({{"kind", "attention"}, {"stage", name}, {"weights", path(f16)}, {"weight_prefix", "L."},
                        {"options", o}, {"inputs", inputs}, {"tolerance", tol}});
  };
  const ConformerBlockWeights w32 = block_weights(weights(false), false);
  const ConformerBlockWeights w16 = block_weights(weights(true), false);

  // Square, plain and flash, odd and even T, one and two utterances; the
  // flash bias for all heads at once, for one head at a time and for heads
  // in groups of three and a last one (a bound in bytes per group: 16
  // padded positions by 7 queries of F32 per head).
  struct Square {
    std::string name;
    int64_t t, b;
    bool f16, flash;
    int64_t bias_bytes = 0;
  };
  // For T = 7 one head's bias takes 16 * 7 * 4 = 448 bytes. A bound of 1344 therefore holds three
  // heads and leaves the fourth to a second group, while a bound of 1 is below any head's need and
  // still has to make progress one head at a time.
  for (const Square& c : {Square{"att_square_t7_b2", 7, 2, false, false}, Square{"att_square_t6_b1_f16", 6, 1, true, false},
                          Square{"att_flash_t7_b2", 7, 2, false, true}, Square{"att_flash_t8_b1_f16", 8, 1, true, true},
                          Square{"att_flash_t7_b2_by_head", 7, 2, false, true, 1},
                          Square{"att_flash_t7_b1_by_three", 7, 1, false, true, 3 * 16 * 7 * 4}}) {
    GraphRun run(weights(c.f16));
    ConformerBlockOptions o = base_options();
    o.flash = c.flash;
    o.flash_kv_type = kFlashKvAuto;
    o.flash_bias_bytes = c.bias_bytes;
    ggml_tensor* x = run.input("x", {kD, c.t, c.b}, random_values(21, static_cast<size_t>(kD * c.t * c.b)));
    ggml_tensor* pos = run.input("pos", {kD, 2 * c.t - 1}, positions(c.t - 1, 2 * c.t - 1));
    // With query, keys and values all null, the attention takes the three of them from `x`.
    ggml_tensor* att = rel_pos_mhsa(run.ctx(), x, pos, c.f16 ? w16 : w32, o, nullptr, nullptr, nullptr);
    run.taps().keep("att", att);
    ASSERT_TRUE(run.run({att}, c.name));
    // Both flags decide the tolerance: att_square_t6_b1_f16 gets kTolF16, att_flash_t7_b2 gets
    // kTolFlash and att_flash_t8_b1_f16 gets kTolFlashF16.
    add(c.name, c.f16, json::object(), {"pos"}, c.flash ? (c.f16 ? kTolFlashF16 : kTolFlash) : (c.f16 ? kTolF16 : kTolF32));
  }

  // Banded: a narrow band, and a left context beyond T (leading columns cut), plain and flash.
  struct Band {
    std::string name;
    int64_t t;
    int32_t left, right;
    bool flash;
  };
  for (const Band& c : {Band{"att_band_t7", 7, 2, 1, false}, Band{"att_band_wide_left_t6", 6, 9, 0, false},
                        Band{"att_band_flash_t8", 8, 3, 2, true}}) {
    GraphRun run(weights(false));
    ConformerBlockOptions o = base_options();
    o.att_left = c.left;
    o.att_right = c.right;
    o.flash = c.flash;
    // A band needs rows only for the distances `left` down to -`right`: 2 / 1 gives 4 rows, from 2
    // to -1. The wide case has 9 + 0 + 1 = 10 rows although 6 frames are never more than 5 apart.
    const int64_t rows = c.left + c.right + 1;
    ggml_tensor* x = run.input("x", {kD, c.t, 1}, random_values(22, static_cast<size_t>(kD * c.t)));
    ggml_tensor* pos = run.input("pos", {kD, rows}, positions(c.left, rows));
    ggml_tensor* att = rel_pos_mhsa(run.ctx(), x, pos, w32, o, nullptr, nullptr, nullptr);
    run.taps().keep("att", att);
    ASSERT_TRUE(run.run({att}, c.name));
    add(c.name, false, {{"att_left", c.left}, {"att_right", c.right}}, {"pos"}, c.flash ? kTolFlash : kTolF32);
  }

  // Chunk style with a chunk mask and a padding mask (plain and flash).
  for (const bool flash : {false, true}) {
    const std::string name = flash ? "att_chunked_flash_t8_b2" : "att_chunked_t8_b2";
    const int64_t t = 8;
    GraphRun run(weights(false));
    ConformerBlockOptions o = base_options();
    o.att_style = 1;
    o.flash = flash;
    ggml_tensor* x = run.input("x", {kD, t, 2}, random_values(23, static_cast<size_t>(kD * t * 2)));
    ggml_tensor* pos = run.input("pos", {kD, 2 * t - 1}, positions(t - 1, 2 * t - 1));
    // Integer division gives the chunk of a frame. With chunks of 3, frame 4 lies in chunk 1 and
    // sees keys 0 to 5, its own chunk and all earlier ones.
    o.att_mask = run.input("att_mask", {t, t, 1, 1}, band_mask(t, t, 1, [](int64_t, int64_t i, int64_t j) { return j / 3 <= i / 3; }));
    // Only the second utterance is short: its keys 6 and 7 are closed. The chunk mask has one
    // plane for both utterances and this one has two. Key 0 is open in both masks for every query,
    // so no softmax row is closed completely, which would give NaN.
    o.pad_mask = run.input("pad_mask", {t, t, 1, 2}, band_mask(t, t, 2, [](int64_t u, int64_t, int64_t j) { return u == 0 || j < 6; }));
    ggml_tensor* att = rel_pos_mhsa(run.ctx(), x, pos, w32, o, nullptr, nullptr, nullptr);
    run.taps().keep("att", att);
    ASSERT_TRUE(run.run({att}, name));
    add(name, false, {{"att_style", 1}}, {"pos", "att_mask", "pad_mask"}, flash ? kTolFlash : kTolF32);
  }

  // Rectangular: a separate query, and given keys and values.
  {
    const int64_t t_q = 3, t_kv = 8;
    GraphRun run(weights(false));
    ConformerBlockOptions o = base_options();
    o.flash = 1;  // rectangular attention never takes the flash path
    ggml_tensor* x = run.input("x", {kD, t_kv, 1}, random_values(24, static_cast<size_t>(kD * t_kv)));
    ggml_tensor* q = run.input("q_in", {kD, t_q, 1}, random_values(25, static_cast<size_t>(kD * t_q)));
    // A rectangular attention needs T_q + T_kv - 1 rows, here 3 + 8 - 1 = 10, and the first one
    // stands for distance T_kv - 1 = 7.
    ggml_tensor* pos = run.input("pos", {kD, t_q + t_kv - 1}, positions(t_kv - 1, t_q + t_kv - 1));
    ggml_tensor* att = rel_pos_mhsa(run.ctx(), x, pos, w32, o, q, nullptr, nullptr);
    run.taps().keep("att", att);
    ASSERT_TRUE(run.run({att}, "att_rect_query"));
    add("att_rect_query", false, json::object(), {"pos", "q_in"}, kTolF32);
  }
  {
    const int64_t t_q = 4, t_kv = 9;
    GraphRun run(weights(false));
    ConformerBlockOptions o = base_options();
    // Here `x` serves as the query alone. Keys and values come from the 9 frames given below, so
    // the output has 4 frames.
    ggml_tensor* x = run.input("x", {kD, t_q, 1}, random_values(26, static_cast<size_t>(kD * t_q)));
    ggml_tensor* k = run.input("k_in", {kD, t_kv}, random_values(27, static_cast<size_t>(kD * t_kv)));
    ggml_tensor* v = run.input("v_in", {kD, t_kv}, random_values(28, static_cast<size_t>(kD * t_kv)));
    // A projection given from outside replaces linear_pos.
    ggml_tensor* pp = run.input("pos_proj", {kDk, t_q + t_kv - 1, kHeads, 1},
                                random_values(29, static_cast<size_t>(kD * (t_q + t_kv - 1))));
    // With the projection set, no positional table is passed to the attention, and the manifest
    // names pos_proj instead of pos. Its kDk * kHeads equals kD values per row, the count drawn
    // above.
    o.pos_proj = pp;
    ggml_tensor* att = rel_pos_mhsa(run.ctx(), x, nullptr, w32, o, nullptr, k, v);
    run.taps().keep("att", att);
    ASSERT_TRUE(run.run({att}, "att_rect_kv"));
    add("att_rect_kv", false, json::object(), {"k_in", "v_in", "pos_proj"}, kTolF32);
  }

  // Windowed chunks: T a multiple of c, a padded tail, T = 1 with c = 4, flash.
  struct Win {
    std::string name;
    int64_t t;
    int32_t left, right;
    bool flash, f16;
  };
  for (const Win& c : {Win{"att_win_t10", 10, 4, 1, false, false}, Win{"att_win_t7_pad", 7, 3, 2, false, false},
                       Win{"att_win_t1_c4", 1, 0, 3, false, false}, Win{"att_win_flash_f16_t9", 9, 4, 1, true, true}}) {
    // A chunk holds right + 1 frames. T = 10 with context 4 / 1 gives chunks of 2, windows of 4 +
    // 2 = 6 keys and 5 windows. T = 7 with 3 / 2 gives 3 chunks of 3, so two places of the last
    // one are padding.
    const WindowGeometry g = window_geometry(c.t, c.left, c.right);
    const int64_t chunk = g.chunk, wn = g.keys, l = g.left, n = g.n;
    GraphRun run(weights(c.f16));
    ConformerBlockOptions o = base_options();
    o.windowed = 1;
    o.att_left = c.left;
    o.att_right = c.right;
    o.flash = c.flash;
    o.flash_kv_type = kFlashKvAuto;
    ggml_tensor* x = run.input("x", {kD, c.t, 1}, random_values(30, static_cast<size_t>(kD * c.t)));
    // Inside a window the distances run from l + chunk - 1 down to -(chunk - 1). For 4 / 1 that is
    // 6 + 2 - 1 = 7 rows, from 5 to -1.
    ggml_tensor* pos = run.input("pos", {kD, wn + chunk - 1}, positions(l + chunk - 1, wn + chunk - 1));
    o.att_mask = run.input("att_mask", {wn, chunk, 1, n}, g.mask);
    ggml_tensor* att = rel_pos_mhsa(run.ctx(), x, pos, c.f16 ? w16 : w32, o, nullptr, nullptr, nullptr);
    run.taps().keep("att", att);
    ASSERT_TRUE(run.run({att}, c.name));
    // The flash case is also the F16 case, so the flash flag alone selects the tolerance. A new
    // case that has only one of the two needs this choice extended.
    add(c.name, c.f16, {{"windowed", 1}, {"att_left", c.left}, {"att_right", c.right}}, {"pos", "att_mask"},
        c.flash ? kTolFlashF16 : kTolF32);
  }
  check(manifest);
}

TEST_F(ConformerReference, ConvModuleMatches) {
  json manifest = json::array();
  struct Case {
    std::string name;
    int64_t t, b;
    bool f16, mask, cache;
    uint8_t direct_pw, direct_dw;
    int32_t left, right, conv_norm;
  };
  // Where both contexts are given they add up to K - 1, 4 / 0 or 1 / 3, so the module keeps the
  // number of frames.
  for (const Case& c : {Case{"conv_t7_b2_mask", 7, 2, false, true, false, 1, 0, -1, -1, 0},
                        Case{"conv_t6_b1_im2col", 6, 1, false, false, false, 0, 0, -1, -1, 1},
                        Case{"conv_t5_b1_f16_direct_dw", 5, 1, true, true, false, 1, 1, -1, -1, 0},
                        Case{"conv_t5_b1_cache", 5, 1, false, false, true, 0, 0, kKernel - 1, 0, 0},
                        Case{"conv_t6_b2_lookahead", 6, 2, false, false, false, 1, 0, 1, 3, 0}}) {
    SCOPED_TRACE(c.name);
    GraphRun run(weights(c.f16));
    ConformerBlockOptions o = base_options();
    o.conv.direct_pointwise = c.direct_pw;
    o.conv.direct_depthwise = c.direct_dw;
    o.conv_left = c.left;
    o.conv_right = c.right;
    o.conv_norm = c.conv_norm;
    json inputs = json::array();
    ggml_tensor* x = run.input("x", {kD, c.t, c.b}, random_values(41, static_cast<size_t>(kD * c.t * c.b)));
    if (c.mask) {
      // Here 1 keeps a frame and 0 drops it, unlike the additive attention masks. One hole lies
      // inside the first utterance and one at the very end: for T = 7 and two utterances, entries
      // 1 and 13.
      std::vector<float> m(static_cast<size_t>(c.t * c.b), 1.0f);
      m.back() = 0.0f;
      m[1] = 0.0f;
      o.conv_mask = run.input("conv_mask", {c.t, 1, c.b}, m);
      inputs.push_back("conv_mask");
    }
    if (c.cache) {
      // Time is innermost: each of the kD channels brings its own `left` earlier frames. No cache
      // destination is set, so this case only reads.
      o.conv_cache = run.input("conv_cache", {c.left, kD}, random_values(42, static_cast<size_t>(c.left * kD)));
      inputs.push_back("conv_cache");
    }
    ggml_tensor* y = conv_module(run.ctx(), x, block_weights(weights(c.f16), c.conv_norm == 1), o);
    run.taps().keep("conv", y);
    ASSERT_TRUE(run.run({y}, c.name));
    manifest.push_back({{"kind", "conv"}, {"stage", c.name}, {"weights", path(c.f16)}, {"weight_prefix", "L."},
                        {"inputs", inputs}, {"tolerance", c.f16 ? kTolF16 : kTolF32},
                        {"options", {{"d_model", kD}, {"conv_kernel", kKernel}, {"conv_left", c.left},
                                     {"conv_right", c.right}, {"conv_norm", c.conv_norm}}}});
  }
  check(manifest);
}

TEST_F(ConformerReference, PreEncodeMatches) {
  json manifest = json::array();
  struct Case {
    std::string name;
    int64_t t, b;
    bool f16, masks;
    ConformerConvOptions conv;
  };
  ConformerConvOptions causal;
  causal.causal_pad = 1;
  ConformerConvOptions masked;
  masked.mask_after_depthwise = 1;
  masked.pointwise_im2col = 1;
  ConformerConvOptions direct;
  direct.conv0_direct = 1;
  direct.pre_encode_direct_depthwise = 1;
  ConformerConvOptions im2col = direct;
  // Starts from `direct`, so both conv0 switches are on at once in the cases that use it.
  im2col.conv0_im2col = 1;
  // Channels innermost through the subsampling, with masks and causal padding.
  ConformerConvOptions channels;
  channels.pre_encode_direct_depthwise = 1;
  ConformerConvOptions channels_causal = channels;
  channels_causal.causal_pad = 1;
  channels_causal.mask_after_depthwise = 1;
  // The case that spells out ConformerConvOptions{...} sets members by position, so a member
  // inserted in the middle of that struct would silently change what it tests.
  for (const Case& c : {Case{"pre_t37_b2", 37, 2, false, false, {}}, Case{"pre_t40_b1_causal", 40, 1, false, false, causal},
                        Case{"pre_t33_b2_masks", 33, 2, false, true, {}},
                        Case{"pre_t34_b2_masks_after_dw", 34, 2, false, true, masked},
                        Case{"pre_t31_b1_f16_direct", 31, 1, true, false, direct},
                        Case{"pre_t39_b1_f16_conv0_im2col", 39, 1, true, false, im2col},
                        Case{"pre_t35_b2_conv0_im2col", 35, 2, false, false, im2col},
                        Case{"pre_t29_b2_causal_masks", 29, 2, false, true, ConformerConvOptions{0, 0, 0, 0, 1, 1, 1}},
                        Case{"pre_t33_b2_masks_channels", 33, 2, true, true, channels},
                        Case{"pre_t30_b2_causal_masks_channels", 30, 2, false, true, channels_causal}}) {
    SCOPED_TRACE(c.name);
    GraphRun run(weights(c.f16));
    ggml_tensor* mel = run.input("mel", {c.t, kMels, 1, c.b}, random_values(51, static_cast<size_t>(c.t * kMels * c.b)));
    // pre_encode creates the mask tensors itself while it builds the graph. Their frame counts are
    // known only afterwards, so the values are filled in below, before the run.
    PreEncodeMasks masks;
    ggml_tensor* out = pre_encode(run.ctx(), pre_weights(weights(c.f16), c.conv.causal_pad), mel, c.conv,
                                  "enc.pre_encode", "test", c.masks ? &masks : nullptr);
    ASSERT_NE(out, nullptr);
    run.taps().keep("out", out);
    json inputs = json::array();
    if (c.masks) {
      // Utterance u keeps its first frames only, so every stage's mask matters.
      auto fill = [&](const std::string& name, ggml_tensor* m, int64_t cut) {
        // Which masks exist depends on the options: the default form makes no extent masks. A
        // missing one is neither filled nor announced to the reference.
        if (!m) return;
        const int64_t frames = m->ne[1];
        std::vector<float> v(static_cast<size_t>(frames * c.b));
        // The first utterance keeps all its frames, the others lose their last `cut`. With T = 33
        // the output has 5 frames, so valid_s3 leaves 4 to the second utterance.
        for (int64_t u = 0; u < c.b; ++u)
          for (int64_t f = 0; f < frames; ++f) v[static_cast<size_t>(u * frames + f)] = (u == 0 || f < frames - cut) ? 1.0f : 0.0f;
        run.fill("mask_" + name, m, v);
        inputs.push_back("mask_" + name);
      };
      // The cuts shrink from stage to stage as the subsampling leaves fewer frames to cut from.
      fill("s1", masks.valid_s1, 5);
      fill("s2", masks.valid_s2, 3);
      fill("s3", masks.valid_s3, 1);
      fill("extent_s2", masks.extent_s2, 2);
      fill("extent_s3", masks.extent_s3, 2);
    }
    ASSERT_TRUE(run.run({out}, c.name));
    // The causal padding leaves more frequency bins per channel, so it needs an output weight of
    // its own. "out" tells the reference which of the two pre_weights() picked.
    manifest.push_back({{"kind", "pre_encode"}, {"stage", c.name}, {"weights", path(c.f16)}, {"weight_prefix", "pre."},
                        {"inputs", inputs}, {"tolerance", kTolPreEncode},
                        {"options", {{"causal_pad", c.conv.causal_pad}, {"mask_after_depthwise", c.conv.mask_after_depthwise},
                                     {"out", c.conv.causal_pad ? "out_causal" : "out"}}}});
  }
  check(manifest);
}

TEST_F(ConformerReference, SanmLayersMatch) {
  json manifest = json::array();
  struct Case {
    std::string name;
    int layer;
    int64_t t, b;
    bool f16, flash, att_mask, value_mask;
  };
  for (const Case& c : {Case{"sanm_first_t7_b2_vmask", 0, 7, 2, false, false, false, true},
                        Case{"sanm_layer_t8_b1_mask", 1, 8, 1, false, false, true, false},
                        Case{"sanm_layer_t9_b2_flash", 1, 9, 2, false, true, false, false},
                        Case{"sanm_first_t6_b1_f16", 0, 6, 1, true, false, true, true}}) {
    SCOPED_TRACE(c.name);
    GraphRun run(weights(c.f16));
    orlay::sanm::SanmOptions o;
    o.n_heads = kHeads;
    o.d_model = kD;
    o.kernel = kFsmn;
    o.flash = c.flash;
    // Layer 0 takes input of width kSanmIn and brings it to kD. The later layer has kD on both
    // sides.
    const int64_t in = c.layer == 0 ? kSanmIn : kD;
    json inputs = json::array();
    ggml_tensor* x = run.input("x", {in, c.t, c.b}, random_values(61, static_cast<size_t>(in * c.t * c.b)));
    if (c.att_mask) {
      o.att_mask = run.input("att_mask", {c.t, c.t, 1, c.b},
                             band_mask(c.t, c.t, c.b, [](int64_t, int64_t i, int64_t j) { return std::abs(i - j) <= 3; }));
      inputs.push_back("att_mask");
    }
    if (c.value_mask) {
      std::vector<float> m(static_cast<size_t>(c.t * c.b), 1.0f);
      // Drops the last frame of the first utterance only. With T = 7 and two utterances that is
      // entry 6 of 14, so the second utterance stays whole.
      m[static_cast<size_t>(c.t - 1)] = 0.0f;
      o.value_mask = run.input("value_mask", {1, c.t, c.b}, m);
      inputs.push_back("value_mask");
    }
    const auto w = sanm_weights(weights(c.f16), c.layer);
    ggml_tensor* out = c.layer == 0 ? orlay::sanm::layer_first(run.ctx(), x, w, o) : orlay::sanm::layer(run.ctx(), x, w, o);
    run.taps().keep("out", out);
    ASSERT_TRUE(run.run({out}, c.name));
    // F16 takes precedence over flash in the tolerance, which suffices while no case sets both.
    // The prefix "S0." or "S1." points the reference at the same layer as sanm_weights().
    manifest.push_back({{"kind", "sanm"}, {"stage", c.name}, {"weights", path(c.f16)},
                        {"weight_prefix", "S" + std::to_string(c.layer) + "."}, {"inputs", inputs},
                        {"tolerance", c.f16 ? kTolF16 : (c.flash ? kTolFlash : kTolF32)},
                        {"options", {{"d_model", kD}, {"n_heads", kHeads}, {"kernel", kFsmn}, {"first", c.layer == 0 ? 1 : 0}}}});
  }
  check(manifest);
}

}  // namespace
