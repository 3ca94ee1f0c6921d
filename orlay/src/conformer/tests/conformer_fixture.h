// Synthetic weights and inputs for the block tests: one conformer layer
// ("L."), a subsampling ("pre."), two SAN-M layers ("S0." first, "S1.").
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "conformer/conformer.h"
#include "conformer/sanm.h"
#include "testing/gguf_fixture.h"
#include "testing/reference_kit.h"

namespace conformer_fixture {

using orlay::conformer::ConformerBlockOptions;
using orlay::conformer::ConformerBlockWeights;
using orlay::conformer::ConformerLayerWeights;
using orlay::conformer::PreEncodeWeights;
using orlay::sanm::SanmLayerWeights;
using orlay_testing::around;
using orlay_testing::small_random;

// Supplies the block tests with a small synthetic model and host-side inputs. add_weights writes
// named tensors into a GGUF builder; once they are loaded, block_weights, pre_weights and
// sanm_weights look the same names up and fill the weight structs. The names and the sizes below
// are therefore shared by writer and readers and must change together. positions and
// window_geometry compute position rows and an attention mask without touching the weights.
constexpr int64_t kD = 32;
constexpr int64_t kHeads = 4;
constexpr int64_t kDk = kD / kHeads;
constexpr int64_t kFf = 64;
constexpr int64_t kKernel = 5;
constexpr int64_t kMels = 16;
constexpr int64_t kPreChannels = 4;
// Differs from kD so that the first SAN-M layer really changes the width.
constexpr int64_t kSanmIn = 20;
// Must stay odd, since the SAN-M attention refuses an even kernel.
constexpr int64_t kFsmn = 5;

// The 41 layer names in slot order ("" for the folded pair made at load).
inline const std::vector<std::string>& layer_names() {
  // The order is a contract: block_weights stores the tensor of name i in slot i, so moving an
  // entry silently attaches a weight to another slot.
  static const std::vector<std::string> names = {
      "norm_ff1.weight", "norm_ff1.bias", "ff1.linear1.weight", "ff1.linear1.bias", "ff1.linear2.weight",
      "ff1.linear2.bias", "norm_attn.weight", "norm_attn.bias", "attn.linear_q.weight", "attn.linear_q.bias",
      "attn.linear_k.weight", "attn.linear_k.bias", "attn.linear_v.weight", "attn.linear_v.bias",
      "attn.linear_out.weight", "attn.linear_out.bias", "attn.linear_pos.weight", "attn.pos_bias_u",
      "attn.pos_bias_v", "norm_conv.weight", "norm_conv.bias", "conv.pointwise1.weight", "conv.pointwise1.bias",
      "conv.depthwise.weight", "conv.depthwise.bias", "conv.pointwise2.weight", "conv.pointwise2.bias",
      "conv.bn.weight", "conv.bn.bias", "conv.bn.running_mean", "conv.bn.running_var", "conv.bn_scale",
      "conv.bn_shift", "norm_ff2.weight", "norm_ff2.bias", "ff2.linear1.weight", "ff2.linear1.bias",
      "ff2.linear2.weight", "ff2.linear2.bias", "norm_out.weight", "norm_out.bias"};
  return names;
}

// Writes every tensor; matrices and kernels in `mtype`, vectors in F32.
inline void add_weights(orlay_testing::GgufBuilder& b, ggml_type mtype) {
  // Every tensor takes the next seed, so inserting or moving one changes the values of those
  // written after it.
  uint64_t seed = 100;
  // The scale 1 / sqrt(fan_in) keeps a sum over fan_in products from growing with the width; for
  // 32 inputs it is about 0.177.
  auto mat = [&](const std::string& name, std::vector<int64_t> ne, float fan_in) {
    b.tensor(name, mtype, ne, small_random(seed++, 1.0f / std::sqrt(fan_in)));
  };
  auto vec = [&](const std::string& name, std::vector<int64_t> ne, float scale) {
    b.tensor(name, GGML_TYPE_F32, ne, small_random(seed++, scale));
  };
  // Uses two seeds, one for the weight and one for the bias.
  auto norm = [&](const std::string& name, int64_t n) {
    b.tensor(name + ".weight", GGML_TYPE_F32, {n}, around(seed++, 1.0f, 0.2f));
    vec(name + ".bias", {n}, 0.1f);
  };
  b.arch("conformer_test");
  const std::string L = "L.";
  // conv.norm is written beside the conv.bn pair below; block_weights decides whether a test gets
  // it.
  for (const char* n : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out", "conv.norm"}) norm(L + n, kD);
  for (const char* f : {"ff1", "ff2"}) {
    // Shapes are in ggml order, input width first: {32, 64} maps 32 values to 64.
    mat(L + f + ".linear1.weight", {kD, kFf}, kD);
    vec(L + f + ".linear1.bias", {kFf}, 0.1f);
    mat(L + f + ".linear2.weight", {kFf, kD}, kFf);
    vec(L + f + ".linear2.bias", {kD}, 0.1f);
  }
  for (const char* p : {"q", "k", "v", "out"}) {
    mat(L + "attn.linear_" + p + ".weight", {kD, kD}, kD);
    vec(L + "attn.linear_" + p + ".bias", {kD}, 0.1f);
  }
  mat(L + "attn.linear_pos.weight", {kD, kD}, kD);
  // One row of kDk = 8 values for each of the 4 heads.
  vec(L + "attn.pos_bias_u", {kDk, kHeads}, 0.3f);
  vec(L + "attn.pos_bias_v", {kDk, kHeads}, 0.3f);
  // Gives 2 * kD = 64 channels, twice what pointwise2 takes in.
  mat(L + "conv.pointwise1.weight", {1, kD, 2 * kD}, kD);
  vec(L + "conv.pointwise1.bias", {2 * kD}, 0.1f);
  mat(L + "conv.depthwise.weight", {kKernel, 1, kD}, kKernel);
  vec(L + "conv.depthwise.bias", {kD}, 0.1f);
  mat(L + "conv.pointwise2.weight", {1, kD, kD}, kD);
  vec(L + "conv.pointwise2.bias", {kD}, 0.1f);
  b.tensor(L + "conv.bn_scale", GGML_TYPE_F32, {kD}, around(seed++, 1.0f, 0.3f));
  vec(L + "conv.bn_shift", {kD}, 0.2f);

  const std::string P = "pre.";
  // The fan-in is 9: a 3 x 3 kernel over one input channel.
  mat(P + "conv.0.weight", {3, 3, 1, kPreChannels}, 9);
  vec(P + "conv.0.bias", {kPreChannels}, 0.1f);
  for (const char* dw : {"conv.2", "conv.5"}) {
    mat(P + dw + ".weight", {3, 3, 1, kPreChannels}, 9);
    vec(P + dw + ".bias", {kPreChannels}, 0.1f);
  }
  for (const char* pw : {"conv.3", "conv.6"}) {
    mat(P + pw + ".weight", {1, 1, kPreChannels, kPreChannels}, kPreChannels);
    vec(P + pw + ".bias", {kPreChannels}, 0.1f);
  }
  // Width after three stages of 16 bins: 2 (symmetric) or 3 (causal) per channel.
  mat(P + "out.weight", {2 * kPreChannels, kD}, 2 * kPreChannels);
  vec(P + "out.bias", {kD}, 0.1f);
  // Three bins for each of 4 channels make 12 inputs, against 8 for the symmetric projection
  // above.
  mat(P + "out_causal.weight", {3 * kPreChannels, kD}, 3 * kPreChannels);
  vec(P + "out_causal.bias", {kD}, 0.1f);

  for (int layer = 0; layer < 2; ++layer) {
    const std::string S = "S" + std::to_string(layer) + ".";
    // Only layer 0 reads the narrow input, so its qkv matrix is [20, 96] and that of layer 1 is
    // [32, 96]. The attention norm follows the input width, the feed-forward norm kD.
    const int64_t in = layer == 0 ? kSanmIn : kD;
    norm(S + "norm_attn", in);
    norm(S + "norm_ffn", kD);
    mat(S + "attn.qkv.weight", {in, 3 * kD}, static_cast<float>(in));
    vec(S + "attn.qkv.bias", {3 * kD}, 0.1f);
    mat(S + "attn.out.weight", {kD, kD}, kD);
    vec(S + "attn.out.bias", {kD}, 0.1f);
    mat(S + "attn.fsmn.weight", {kFsmn, 1, kD}, kFsmn);
    mat(S + "ffn.fc1.weight", {kD, kFf}, kD);
    vec(S + "ffn.fc1.bias", {kFf}, 0.1f);
    mat(S + "ffn.fc2.weight", {kFf, kD}, kFf);
    vec(S + "ffn.fc2.bias", {kD}, 0.1f);
  }
}

// Fills the per-layer slots by name, lets to_block_weights convert them, then sets the two
// convolution norm slots on the result. Those must be set after the conversion, because they
// belong to the block struct and not to the layer's slot list.
inline ConformerBlockWeights block_weights(const orlay_testing::ModelWeights& w, bool conv_layer_norm) {
  ConformerLayerWeights layer;
  const auto& names = layer_names();
  for (size_t i = 0; i < names.size(); ++i) layer.t[i] = w.get("L." + names[i]);
  ConformerBlockWeights b = layer.to_block_weights();
  if (conv_layer_norm) {
    b.t[ConformerBlockWeights::kConvNormW] = w.get("L.conv.norm.weight");
    b.t[ConformerBlockWeights::kConvNormB] = w.get("L.conv.norm.bias");
  }
  return b;
}

// Both variants share the convolutions; only the output projection depends on causal, because its
// input width does.
inline PreEncodeWeights pre_weights(const orlay_testing::ModelWeights& w, bool causal) {
  PreEncodeWeights p;
  p.conv0_w = w.get("pre.conv.0.weight");
  p.conv0_b = w.get("pre.conv.0.bias");
  p.conv2_w = w.get("pre.conv.2.weight");
  p.conv2_b = w.get("pre.conv.2.bias");
  p.conv3_w = w.get("pre.conv.3.weight");
  p.conv3_b = w.get("pre.conv.3.bias");
  p.conv5_w = w.get("pre.conv.5.weight");
  p.conv5_b = w.get("pre.conv.5.bias");
  p.conv6_w = w.get("pre.conv.6.weight");
  p.conv6_b = w.get("pre.conv.6.bias");
  p.out_w = w.get(causal ? "pre.out_causal.weight" : "pre.out.weight");
  p.out_b = w.get(causal ? "pre.out_causal.bias" : "pre.out.bias");
  return p;
}

// Maps the tensor names to the struct's fields: norm_attn becomes norm1 and norm_ffn norm2. Pass
// layer 0 to layer_first and layer 1 to layer, as their input widths require.
inline SanmLayerWeights sanm_weights(const orlay_testing::ModelWeights& w, int layer) {
  const std::string S = "S" + std::to_string(layer) + ".";
  SanmLayerWeights s;
  s.norm1_w = w.get(S + "norm_attn.weight");
  s.norm1_b = w.get(S + "norm_attn.bias");
  s.qkv_w = w.get(S + "attn.qkv.weight");
  s.qkv_b = w.get(S + "attn.qkv.bias");
  s.out_w = w.get(S + "attn.out.weight");
  s.out_b = w.get(S + "attn.out.bias");
  s.fsmn_w = w.get(S + "attn.fsmn.weight");
  s.norm2_w = w.get(S + "norm_ffn.weight");
  s.norm2_b = w.get(S + "norm_ffn.bias");
  s.ff_w1 = w.get(S + "ffn.fc1.weight");
  s.ff_b1 = w.get(S + "ffn.fc1.bias");
  s.ff_w2 = w.get(S + "ffn.fc2.weight");
  s.ff_b2 = w.get(S + "ffn.fc2.bias");
  return s;
}

// Sets only the sizes that match the weights; the other options keep their defaults.
inline ConformerBlockOptions base_options() {
  ConformerBlockOptions o;
  o.d_model = kD;
  o.n_heads = kHeads;
  o.conv_kernel = kKernel;
  return o;
}

// Positional rows for the distances first, first - 1, ..., first - rows + 1:
// a smooth function of the distance alone, so that two layouts of the same
// distances agree row for row.
inline std::vector<float> positions(int64_t first, int64_t rows) {
  std::vector<float> v(static_cast<size_t>(kD * rows));
  for (int64_t r = 0; r < rows; ++r) {
    // Rows run downwards in distance: first = 3 with 7 rows covers 3 to -3. Row 2 there, distance
    // 1, equals row 0 of a table starting at 1.
    const double dist = static_cast<double>(first - r);
    for (int64_t c = 0; c < kD; ++c) {
      // The integer division c / 2 gives a sine column and the cosine column after it the same
      // frequency, from 1 at columns 0 and 1 down to about 0.0133 at columns 30 and 31.
      const double f = std::exp(-static_cast<double>(c / 2) * std::log(100.0) / (kD / 2));
      v[static_cast<size_t>(r * kD + c)] = static_cast<float>(c % 2 ? std::cos(dist * f) : std::sin(dist * f));
    }
  }
  return v;
}

// Windowed attention's geometry for T frames and its mask [W, c, 1, N]:
// 0 for window keys inside the input, -inf for the zero frames around it.
struct WindowGeometry {
  // In the mask's shape, keys is W, chunk is c and n is N; left counts the frames a window holds
  // before its own chunk.
  int64_t chunk, left_chunks, keys, left, n;
  std::vector<float> mask;
};
// For t = 7, att_left = 5 and att_right = 1: chunk 2, left_chunks 2, keys 6, left 4 and n 4, so
// the mask holds 6 * 2 * 4 = 48 values. att_right must be at least 0, as chunk is a divisor.
inline WindowGeometry window_geometry(int64_t t, int32_t att_left, int32_t att_right) {
  WindowGeometry g;
  g.chunk = att_right + 1;
  // Rounds the left context down to whole chunks: 5 frames become 4 in the example.
  g.left_chunks = att_left / g.chunk;
  g.keys = g.chunk * (g.left_chunks + 1);
  g.left = g.chunk * g.left_chunks;
  // Rounds up, so a partly filled last chunk still gets a window.
  g.n = (t + g.chunk - 1) / g.chunk;
  g.mask.resize(static_cast<size_t>(g.keys * g.chunk * g.n));
  for (int64_t k = 0; k < g.n; ++k)
    for (int64_t ci = 0; ci < g.chunk; ++ci)
      for (int64_t w = 0; w < g.keys; ++w) {
        // j is the input frame behind window key w. In the example, chunk 0 covers frames -4 to 1
        // and masks its first four keys; chunk 3 covers 2 to 7 and masks only frame 7. It does not
        // depend on ci, so all queries of a chunk see the same keys.
        const int64_t j = k * g.chunk - g.left + w;
        g.mask[static_cast<size_t>((k * g.chunk + ci) * g.keys + w)] = (j >= 0 && j < t) ? 0.0f : -INFINITY;
      }
  return g;
}

}  // namespace conformer_fixture
