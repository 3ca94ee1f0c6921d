// The gigaam encoder graph: two stride-2 convolutions, then conformer layers
// whose attention rotates the normalised input before the query and key
// projections (values unrotated).
#include <cmath>
#include <cstdio>
#include <cstring>

#include "arch/gigaam/gigaam.h"
#include "conformer/conformer.h"
#include "conformer/conv_ops.h"
#include "core/log.h"
#include "core/packed_product.h"
#include "core/short_product.h"
#include "dump/dump.h"
#include "session/session_graph.h"

namespace orlay::gigaam {

namespace {

// The input flag makes the graph allocator give the tensor its own memory up front, so that the
// caller can fill it before the run.
ggml_tensor* new_input(ggml_context* ctx, ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                       const char* name) {
  ggml_tensor* t = ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
  if (t) {
    ggml_set_name(t, name);
    ggml_set_input(t);
  }
  return t;
}

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b) {
  return packed_product(ctx, w, x, b);
}

// Fills only the convolution slots; the feed-forward and attention weights are passed separately
// by build_encoder_graph.
conformer::ConformerBlockWeights conv_weights(const GigaamLayerWeights& l) {
  using S = conformer::ConformerBlockWeights;
  conformer::ConformerBlockWeights b;
  b.t[S::kPw1W] = l.pw1_w;
  b.t[S::kPw1B] = l.pw1_b;
  b.t[S::kDwW] = l.dw_w;
  b.t[S::kDwB] = l.dw_b;
  b.t[S::kPw2W] = l.pw2_w;
  b.t[S::kPw2B] = l.pw2_b;
  b.t[S::kConvNormW] = l.conv_ln_w;
  b.t[S::kConvNormB] = l.conv_ln_b;
  return b;
}

}  // namespace

// Takes the normalised input as [d, T, B] and returns the same shape, without the residual.
// d_model must be a multiple of n_heads: 512 with 8 heads gives hd = 64 and a scale of 1/8.
ggml_tensor* rope_attention(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions, const GigaamLayerWeights& w,
                            int32_t d_model, int32_t n_heads, bool use_flash, ggml_tensor* pad_mask) {
  const int64_t d = d_model, h = n_heads, hd = d / h;
  const int64_t t = x->ne[1], b = x->ne[2];
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  // The flash call below is given no mask, so a padded batch has to take the explicit path.
  const bool flash = use_flash && pad_mask == nullptr;

  // ggml_rope_ext reads positions along dimension 2, so the heads go in dimension 1 and time in
  // dimension 2. The heads are merged again afterwards because the query and key projections work
  // on the full width d.
  ggml_tensor* rotated = ggml_reshape_4d(ctx, x, hd, h, t, b);
  rotated = ggml_rope_ext(ctx, rotated, positions, nullptr, static_cast<int>(hd), GGML_ROPE_TYPE_NEOX, 0, 5000.0f, 1.0f,
                          0.0f, 1.0f, 32.0f, 1.0f);
  rotated = ggml_cont(ctx, ggml_reshape_3d(ctx, rotated, d, t, b));

  // Splits the width into heads and moves time next to hd, giving [hd, T, H, B].
  auto heads = [&](ggml_tensor* y) {
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, y, hd, h, t, b), 0, 2, 1, 3));
  };
  ggml_tensor* q = heads(linear(ctx, w.q_w, rotated, w.q_b));
  ggml_tensor* k = heads(linear(ctx, w.k_w, rotated, w.k_b));
  ggml_tensor* v = heads(linear(ctx, w.v_w, x, w.v_b));
  ggml_tensor* ctxv = nullptr;
  if (flash) {
    ctxv = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);  // [hd, H, T, B]
  } else {
    ggml_tensor* kq = short_product(ctx, k, q);  // [T, T, H, B]
    // Dimension 0 of the scores runs over the keys, so a [T, 1, 1, B] mask hides padded keys for
    // every query and head. It is added before the softmax applies `scale`, so finite mask values
    // are scaled as well.
    if (pad_mask) kq = ggml_add(ctx, kq, pad_mask);
    ggml_tensor* probs = ggml_soft_max_ext(ctx, kq, nullptr, scale, 0.0f);
    // ggml_mul_mat sums over dimension 0 of both operands, so the values are transposed to put
    // time there, matching the keys in `probs`.
    ctxv = ggml_mul_mat(ctx, ggml_cont(ctx, ggml_transpose(ctx, v)), probs);  // [hd, T, H, B]
    // Restores [hd, H, T, B], the layout the flash path yields, so that both paths can share the
    // final reshape.
    ctxv = ggml_cont(ctx, ggml_permute(ctx, ctxv, 0, 2, 1, 3));
  }
  return linear(ctx, w.out_w, ggml_reshape_3d(ctx, ctxv, d, t, b), w.out_b);
}

// A failed step returns early with `graph` still null, even though some of the tensors may be set,
// so callers must test `graph`.
GigaamEncoderGraph build_encoder_graph(ggml_context* ctx, const GigaamWeights& w, const GigaamHparams& hp,
                                       int32_t n_mel_frames, const char* backend_name, int32_t n_batch,
                                       bool pad_masks) {
  GigaamEncoderGraph g;
  if (ctx == nullptr || n_mel_frames <= 0) {
    engine_log(ORLAY_LOG_ERROR, "gigaam encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx),
               n_mel_frames);
    return g;
  }
  const int64_t T = n_mel_frames;
  const int64_t B = std::max(1, n_batch);
  // Lengths after the first and second stride-2 stage, which hold for an odd kernel padded by
  // (kernel - 1) / 2. T = 1000 gives T1 = 500 and Tp = 250.
  const int64_t T1 = (T - 1) / 2 + 1;
  const int64_t Tp = (T - 1) / 4 + 1;
  const int64_t D = hp.d_model;
  const bool masks = pad_masks && n_batch > 1;

  // Time is the fastest dimension, the same order in which compute_mel writes its bands.
  g.mel_in = new_input(ctx, GGML_TYPE_F32, T, hp.num_mels, B, 1, "mel.in");
  if (g.mel_in == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "gigaam encoder: failed to allocate mel_in tensor");
    return g;
  }
  if (masks) {
    g.mask_s1 = new_input(ctx, GGML_TYPE_F32, T1, 1, B, 1, "enc.pre_encode.mask_s1");
    g.mask_s2 = new_input(ctx, GGML_TYPE_F32, Tp, 1, B, 1, "enc.pre_encode.mask_s2");
  }
  const int pad = (hp.subs_kernel_size - 1) / 2;
  ggml_tensor* x = conformer::conv1d_im2col(ctx, w.subsample_conv0_weight, g.mel_in, 2, pad, 1);
  if (x == nullptr) return g;
  x = ggml_relu(ctx, ggml_add(ctx, x, ggml_reshape_3d(ctx, w.subsample_conv0_bias, 1, D, 1)));
  // Adding the bias can make padded frames non-zero. Clearing them after this stage keeps the next
  // convolution from mixing them into the last real frames.
  if (masks) x = ggml_mul(ctx, x, g.mask_s1);
  x = conformer::conv1d_im2col(ctx, w.subsample_conv2_weight, x, 2, pad, 1);
  if (x == nullptr) return g;
  x = ggml_relu(ctx, ggml_add(ctx, x, ggml_reshape_3d(ctx, w.subsample_conv2_bias, 1, D, 1)));
  if (masks) x = ggml_mul(ctx, x, g.mask_s2);
  // Turns [Tp, D, B] into [D, Tp, B], the layout the layers work on.
  g.subsample_out = tap(ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3)), "enc.subsample.out");
  x = g.subsample_out;

  if (w.layers.empty()) {
    g.output = g.subsample_out;
    g.graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(g.graph, g.output);
    return g;
  }
  if (masks) {
    // The batch sits in dimension 3 here to broadcast over the [T, T, H, B] scores, while the
    // convolution mask carries it in dimension 2.
    g.attn_pad_mask = new_input(ctx, GGML_TYPE_F32, Tp, 1, 1, B, "enc.attn_pad_mask");
    g.conv_pad_mask = new_input(ctx, GGML_TYPE_F32, Tp, 1, B, 1, "enc.conv_pad_mask");
  }
  g.positions = new_input(ctx, GGML_TYPE_I32, Tp, 1, 1, 1, "enc.positions");
  const bool direct_pw = conformer::use_direct_pointwise_conv(backend_name);
  // A null backend name or one containing "CPU" selects the explicit attention path.
  const bool use_flash = backend_name != nullptr && std::strstr(backend_name, "CPU") == nullptr;

  conformer::ConformerBlockOptions conv_opt;
  conv_opt.d_model = hp.d_model;
  conv_opt.n_heads = hp.n_heads;
  conv_opt.conv_kernel = hp.conv_kernel;
  conv_opt.conv.direct_pointwise = direct_pw;
  conv_opt.conv.direct_depthwise = 1;
  conv_opt.conv_norm = 1;
  conv_opt.conv_mask = g.conv_pad_mask;

  const int32_t n_layers = static_cast<int32_t>(w.layers.size());
  // Twelve layers give mid_layer 5 and last_layer 11. Two or three give mid_layer 0, and a single
  // layer gives -1, so mid_out then stays null.
  g.mid_layer = n_layers / 2 - 1;
  g.last_layer = n_layers - 1;
  for (int32_t i = 0; i < n_layers; ++i) {
    const GigaamLayerWeights& l = w.layers[static_cast<size_t>(i)];
    // ff_half receives its own norm weights and its result replaces x, whereas attention and
    // convolution are normalised and added to x here.
    x = conformer::ff_half(ctx, x, l.norm_ff1_w, l.norm_ff1_b, l.ff1_w1, l.ff1_b1, l.ff1_w2,
                           l.ff1_b2);
    if (x == nullptr) return g;
    ggml_tensor* a = conformer::layer_norm(ctx, x, l.norm_attn_w, l.norm_attn_b);
    x = ggml_add(ctx, x, rope_attention(ctx, a, g.positions, l, hp.d_model, hp.n_heads, use_flash, g.attn_pad_mask));
    if (i == 0) g.block0_after_attn = tap(x, "enc.block.0.after_attn");
    ggml_tensor* c = conformer::layer_norm(ctx, x, l.norm_conv_w, l.norm_conv_b);
    ggml_tensor* conv = conformer::conv_module(ctx, c, conv_weights(l), conv_opt);
    if (conv == nullptr) return g;
    x = ggml_add(ctx, x, conv);
    if (i == 0) g.block0_after_conv = tap(x, "enc.block.0.after_conv");
    x = conformer::ff_half(ctx, x, l.norm_ff2_w, l.norm_ff2_b, l.ff2_w1, l.ff2_b1, l.ff2_w2, l.ff2_b2);
    if (x == nullptr) return g;
    x = conformer::layer_norm(ctx, x, l.norm_out_w, l.norm_out_b);
    g.layer_outputs.push_back(x);
    char name[32];
    if (i == 0) {
      g.block0_out = tap(x, "enc.block.0.out");
    }
    // Layer 0 is already tapped as block0_out, so it is skipped here and below; the two
    // assignments after the loop point mid_out or last_out at it instead.
    if (i == g.mid_layer && i != 0) {
      std::snprintf(name, sizeof(name), "enc.block.%d.out", i);
      g.mid_out = tap(x, name);
    }
    if (i == g.last_layer && i != 0) {
      std::snprintf(name, sizeof(name), "enc.block.%d.out", i);
      g.last_out = tap(x, name);
    }
  }
  if (g.mid_layer == 0) g.mid_out = g.block0_out;
  if (g.last_layer == 0) g.last_out = g.block0_out;
  // The decoders read the last layer's output: kept as a graph output.
  g.encoded = x;
  ggml_set_name(g.encoded, "rnnt.encoded");
  ggml_set_output(g.encoded);
  // `encoded` keeps the features of a frame contiguous, as the host decoders index them, while
  // this output is the transposed [Tp, D, B] copy.
  g.output = tap(ggml_cont(ctx, ggml_permute(ctx, g.encoded, 1, 0, 2, 3)), "enc.out");
  g.graph = ggml_new_graph_custom(ctx, stack_capacity(8192, 256, n_layers, 2048), false);
  if (g.graph == nullptr) return g;
  ggml_build_forward_expand(g.graph, g.output);
  return g;
}

}  // namespace orlay::gigaam
