// The encoder graph (scaled features plus sinusoids through the SAN-M
// stacks) and the adaptor graph (two linear layers, then transformer blocks).
#include <cmath>
#include <string>

#include "arch/funasr_nano/funasr_nano.h"
#include "causal_lm/graph_inputs.h"
#include "core/graph_blocks.h"
#include "core/log.h"
#include "core/packed_product.h"
#include "dump/dump.h"
#include "session/session_graph.h"

namespace orlay::funasr_nano {
namespace {

using causal_lm::input;

constexpr size_t kEncoderNodes = 8192;
constexpr size_t kAdaptorNodes = 2048;

// One SAN-M stack: its first layer, the middle one (n / 2 when not 0) and
// otherwise the last one (n - 1 when not 0) are tapped.
ggml_tensor* run_stack(ggml_context* ctx, ggml_tensor* x, const std::vector<sanm::SanmLayerWeights>& layers,
                       const sanm::SanmOptions& opt, const char* prefix, ggml_tensor*& first, ggml_tensor*& mid,
                       ggml_tensor*& last) {
  const auto n = static_cast<int32_t>(layers.size());
  // With 30 layers the taps fall on 0, 15 and 29. With 2 layers the middle is 1, which is also the
  // last, so last stays unset. With 1 layer only first is set. An index of -1 matches no layer.
  const int32_t mid_index = n / 2 != 0 ? n / 2 : -1;
  const int32_t last_index = n - 1 != 0 && n - 1 != mid_index ? n - 1 : -1;
  for (int32_t i = 0; i < n; ++i) {
    x = sanm::layer(ctx, x, layers[static_cast<size_t>(i)], opt);
    if (x == nullptr) return nullptr;
    const std::string name = std::string(prefix) + "." + std::to_string(i) + ".out";
    if (i == 0) first = tap(x, name.c_str());
    if (i == mid_index) mid = tap(x, name.c_str());
    if (i == last_index) last = tap(x, name.c_str());
  }
  return x;
}

// Zero mean and unit variance over a column, then the affine pair.
ggml_tensor* norm_affine(ggml_context* ctx, ggml_tensor* x, float eps, ggml_tensor* w, ggml_tensor* b) {
  // ggml_norm works along the first dimension, here the features of one frame, so frames do not
  // affect each other. A null b means a scale without an offset.
  ggml_tensor* y = ggml_mul(ctx, ggml_norm(ctx, x, eps), w);
  return b != nullptr ? ggml_add(ctx, y, b) : y;
}

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  return packed_product(ctx, w, x, b);
}

}  // namespace

// Rounds t / 8 up in the low frame rate case: 8 frames give 1 token, 9 give 2 and 167 give 21.
// run_batch relies on this count before anything is encoded.
int32_t audio_token_count(int32_t t, bool use_low_frame_rate) {
  if (t <= 0) return 0;
  return use_low_frame_rate ? (t - 1) / 8 + 1 : t;
}

// Success shows in g.graph, which is set last. On a failure the returned struct may already hold
// inputs and taps, so callers must test graph and not the other fields.
EncoderGraph build_encoder(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t t) {
  EncoderGraph g;
  if (ctx == nullptr || t <= 0) {
    engine_log(ORLAY_LOG_ERROR, "funasr_nano encoder: invalid arg (ctx=%p, n_lfr_frames=%d)", static_cast<void*>(ctx),
               t);
    return g;
  }
  const int64_t d_in = hp.enc_d_input;
  g.features = input(ctx, GGML_TYPE_F32, {d_in, t}, "frontend.in");
  // This replaces the name given on creation, so the tensor is found under the second name only.
  ggml_set_name(g.features, "frontend.fbank.lfr.cmvn.out");
  g.pe = input(ctx, GGML_TYPE_F32, {d_in, t}, "pe.in");
  // Only the features are scaled, by about 22.6 for a model width of 512; the position values are
  // added as they are. Both tensors are inputs that must be filled before the graph is computed.
  ggml_tensor* x = ggml_add(ctx, ggml_scale(ctx, g.features, std::sqrt(static_cast<float>(hp.enc_d_model))), g.pe);
  g.embed_out = tap(x, "enc.embed.out");

  sanm::SanmOptions opt;
  opt.n_heads = hp.enc_n_heads;
  opt.d_model = hp.enc_d_model;
  opt.kernel = hp.enc_kernel;
  opt.flash = 1;
  x = sanm::layer_first(ctx, x, w.first, opt);
  if (x == nullptr) return g;
  g.first_out = tap(x, "enc.encoders0.0.out");
  x = run_stack(ctx, x, w.layers, opt, "enc.encoders", g.enc0_out, g.enc_mid_out, g.enc_last_out);
  if (x == nullptr) return g;
  // The second stack reads the normalised output, not the raw result of the first one.
  x = g.after_norm_out = tap(sanm::layer_norm(ctx, x, w.after_norm_w, w.after_norm_b), "enc.after_norm.out");
  x = run_stack(ctx, x, w.tp_layers, opt, "enc.tp_encoders", g.tp0_out, g.tp_mid_out, g.tp_last_out);
  if (x == nullptr) return g;
  x = g.tp_norm_out = tap(sanm::layer_norm(ctx, x, w.tp_norm_w, w.tp_norm_b), "enc.tp_norm.out");
  ggml_set_output(x);
  const int64_t layers = int64_t{hp.enc_n_blocks} + hp.enc_tp_blocks;
  // ggml graphs have a fixed node capacity and cannot grow while being expanded, so the layer
  // count goes into the size.
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, stack_capacity(kEncoderNodes, 96, layers, 1024), false);
  if (graph == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "funasr_nano encoder: ggml_new_graph_custom failed");
    return g;
  }
  ggml_build_forward_expand(graph, x);
  g.output = x;
  g.graph = graph;
  return g;
}

// Self-attention: queries, keys and values are all projected from the same x. The width must equal
// d_head times n_heads, for example 128 times 8 for 1024, or the reshape below fails.
ggml_tensor* adaptor_attention(ggml_context* ctx, ggml_tensor* x, const AdaptorBlock& block, int32_t n_heads,
                               int32_t d_head, int32_t width) {
  const auto heads = [&](ggml_tensor* w, ggml_tensor* b) {
    return ggml_cont(ctx, split_heads(ctx, linear(ctx, x, w, b), d_head, n_heads));  // [d_head, T, H]
  };
  ggml_tensor* q = heads(block.q_w, block.q_b);
  ggml_tensor* k = heads(block.k_w, block.k_b);
  ggml_tensor* v = heads(block.v_w, block.v_b);
  ggml_tensor* a = attend(ctx, q, k, v, nullptr, d_head, n_heads, true);  // [d_head H, T]
  // ggml_reshape_2d requires contiguous data, hence the ggml_cont before it.
  a = ggml_reshape_2d(ctx, ggml_cont(ctx, a), width, x->ne[1]);
  return linear(ctx, a, block.out_w, block.out_b);
}

AdaptorGraph build_adaptor(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t t) {
  AdaptorGraph g;
  if (ctx == nullptr || t <= 0) {
    engine_log(ORLAY_LOG_ERROR, "funasr_nano adaptor: invalid arg (T_in=%d)", t);
    return g;
  }
  g.input = input(ctx, GGML_TYPE_F32, {hp.ad_encoder_dim, t}, "adaptor.enc_in");
  ggml_tensor* y = g.linear1_out = tap(linear(ctx, g.input, w.linear1_w, w.linear1_b), "adaptor.linear1.out");
  // The ReLU sits between the two linear layers; nothing follows the second, whose raw output
  // enters the blocks.
  y = g.linear2_out = tap(linear(ctx, ggml_relu(ctx, y), w.linear2_w, w.linear2_b), "adaptor.linear2.out");
  const float eps = hp.ad_layer_norm_eps;
  for (size_t i = 0; i < w.blocks.size(); ++i) {
    const AdaptorBlock& b = w.blocks[i];
    // The norm comes before each branch and the sum uses the unnormalised y, so the residual path
    // runs through the blocks without a norm. The feed-forward half below follows the same
    // pattern.
    ggml_tensor* a = norm_affine(ctx, y, eps, b.norm_attn_w, b.norm_attn_b);
    y = ggml_add(ctx, y, adaptor_attention(ctx, a, b, hp.ad_n_heads, hp.ad_d_head, hp.ad_llm_dim));
    ggml_tensor* f = norm_affine(ctx, y, eps, b.norm_ffn_w, b.norm_ffn_b);
    y = ggml_add(ctx, y, linear(ctx, ggml_relu(ctx, linear(ctx, f, b.fc1_w, b.fc1_b)), b.fc2_w, b.fc2_b));
    // With a single block this tensor is also the final output; with two or more, y moves on and
    // the tap stays on the first block.
    if (i == 0) g.block0_out = tap(y, "adaptor.blocks.0.out");
  }
  // The output keeps its own name beside the linear2 or block 0 tap.
  if (y == g.linear2_out || y == g.block0_out) y = ggml_cont(ctx, y);
  tap(y, "adaptor.out");
  ggml_set_output(y);
  // The size uses hp.ad_n_blocks while the loop above runs over w.blocks, so the two counts must
  // agree.
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, stack_capacity(kAdaptorNodes, 48, hp.ad_n_blocks, 256), false);
  if (graph == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "funasr_nano adaptor: ggml_new_graph_custom failed");
    return g;
  }
  ggml_build_forward_expand(graph, y);
  // Expanding a tensor that the graph already holds adds nothing, so naming the two tapped outputs
  // again does no extra work.
  for (ggml_tensor* k : {g.linear1_out, g.linear2_out}) ggml_build_forward_expand(graph, k);
  g.output = y;
  g.graph = graph;
  return g;
}

}  // namespace orlay::funasr_nano
