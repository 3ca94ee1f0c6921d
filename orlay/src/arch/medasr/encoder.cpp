// The medasr encoder graph: dense layer and two valid stride-2 convolutions,
// conformer layers with weighted residuals, rotary attention on the projected
// queries and keys and the shared convolution module with the folded
// BatchNorm, a final norm and the CTC projection.
#include <cmath>
#include <cstdio>

#include "arch/medasr/medasr.h"
#include "conformer/conformer.h"
#include "conformer/conv_ops.h"
#include "core/host_attention.h"
#include "core/log.h"
#include "core/packed_product.h"
#include "core/short_product.h"
#include "dump/dump.h"
#include "session/session.h"
#include "session/session_graph.h"

namespace orlay::medasr {

namespace {

// Inputs are named so they can be found in the graph, and flagged so the allocator gives them
// memory that the host can fill before the computation. A null result is passed on for the caller
// to check.
ggml_tensor* new_input(ggml_context* ctx, ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                       const char* name) {
  ggml_tensor* t = ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
  if (t != nullptr) {
    ggml_set_name(t, name);
    ggml_set_input(t);
  }
  return t;
}

// W · x; an F16 weight accumulates in F32.
ggml_tensor* product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) {
  // packed_product may return a node other than a matrix product, and ggml asserts when a
  // precision is set on any other operation, hence the test of y->op.
  ggml_tensor* y = packed_product(ctx, w, x);
  if (y->op == GGML_OP_MUL_MAT && w->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
  return y;
}

// Normalises over the feature dimension ne[0]. There is a scale but no bias, and a null weight
// leaves the bare normalisation.
ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
  ggml_tensor* y = ggml_norm(ctx, x, eps);
  return w != nullptr ? ggml_mul(ctx, y, w) : y;
}

// v × s, skipped for exactly 1.0 (a NaN multiplies).
ggml_tensor* weighted(ggml_context* ctx, ggml_tensor* v, float s) { return s == 1.0f ? v : ggml_scale(ctx, v, s); }

// ggml puts the input width in ne[0] and the output width in ne[1], the reverse of the usual row
// by column notation.
bool linear_fits(const ggml_tensor* w, int64_t in, int64_t out) {
  return w != nullptr && w->ne[0] == in && w->ne[1] == out && w->ne[2] == 1 && w->ne[3] == 1;
}

}  // namespace

// Only the two projections with SiLU between them; the norm before and the weighted residual after
// belong to conformer_block.
ggml_tensor* ffn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* up, ggml_tensor* down) {
  return product(ctx, down, ggml_silu(ctx, product(ctx, up, x)));
}

// Takes mel as [M, T, 1, B] and returns [D, T2, B]. It gives null after logging when the shapes do
// not fit, or when a convolution cannot be built; taps may be null.
ggml_tensor* subsampling(ggml_context* ctx, ggml_tensor* mel, const MedAsrSubsamplingWeights& w,
                         const MedAsrHparams& hp, ggml_tensor** taps) {
  const int64_t n_mels = mel->ne[0], t = mel->ne[1], b = mel->ne[3];
  const int64_t d = hp.hidden, c = hp.sub_channels, k = hp.sub_kernel;
  // Neither convolution pads, so both shorten the clip. With kernel 5 and stride 2, 100 frames
  // give 48 and then 22.
  const int64_t t1 = conformer::conv_out_size(t, k, hp.sub_stride, 0, 1);
  // When the first convolution already leaves nothing, the second size is set to 0 directly, so
  // the single test on t2 covers both.
  const int64_t t2 = t1 < 1 ? 0 : conformer::conv_out_size(t1, k, hp.sub_stride, 0, 1);
  // Checked before any operation is built, because ggml aborts the process on mismatched shapes
  // instead of returning an error.
  if (!linear_fits(w.dense_0_w, n_mels, d) || !linear_fits(w.dense_1_w, c, d) || w.conv_0_w == nullptr ||
      w.conv_1_w == nullptr || t2 < 1) {
    engine_log(ORLAY_LOG_ERROR, "medasr subsampling: %lld frames of %lld mels do not fit the stem (kernel %lld)",
               static_cast<long long>(t), static_cast<long long>(n_mels), static_cast<long long>(k));
    return nullptr;
  }
  // Drops the unit dimension so that the batch becomes the third one, where the convolutions
  // expect it.
  ggml_tensor* h = ggml_reshape_3d(ctx, mel, n_mels, t, b);
  h = ggml_relu(ctx, ggml_add(ctx, product(ctx, w.dense_0_w, h), w.dense_0_b));  // [D, T, B]
  tap_into(taps ? &taps[0] : nullptr, h, "enc.subsampling.dense_0.out");
  // The convolutions run along ne[0], so time has to come first. The permuted view is not
  // contiguous, hence the copy.
  h = ggml_cont(ctx, ggml_permute(ctx, h, 1, 0, 2, 3));  // [T, D, B]
  h = conformer::conv1d_im2col(ctx, w.conv_0_w, h, hp.sub_stride, 0, 1);
  if (h == nullptr) return nullptr;
  // As [1, D, 1] the bias is broadcast over time and batch, one value per channel.
  h = ggml_relu(ctx, ggml_add(ctx, h, ggml_reshape_3d(ctx, w.conv_0_b, 1, d, 1)));  // [T1, D, B]
  tap_into(taps ? &taps[1] : nullptr, h, "enc.subsampling.conv_0.out");
  h = conformer::conv1d_im2col(ctx, w.conv_1_w, h, hp.sub_stride, 0, 1);
  if (h == nullptr) return nullptr;
  h = ggml_relu(ctx, ggml_add(ctx, h, ggml_reshape_3d(ctx, w.conv_1_b, 1, c, 1)));  // [T2, C, B]
  tap_into(taps ? &taps[2] : nullptr, h, "enc.subsampling.conv_1.out");
  // Back to channels first, since the dense layer multiplies along ne[0].
  h = ggml_cont(ctx, ggml_permute(ctx, h, 1, 0, 2, 3));  // [C, T2, B]
  ggml_tensor* dense_1 = w.dense_1_w;
  if (dense_1->type != GGML_TYPE_F32 && dense_1->type != GGML_TYPE_F16) dense_1 = ggml_cast(ctx, dense_1, GGML_TYPE_F32);
  // No activation here, unlike the three steps before it: the first block receives signed values.
  return ggml_add(ctx, product(ctx, dense_1, h), w.dense_1_b);
}

// Self-attention over a, shaped [D, T, B], with the same shape returned. Both paths compute the
// same scaled dot product; the longer one exists for the padding mask.
ggml_tensor* rope_attention(ggml_context* ctx, ggml_tensor* a, ggml_tensor* positions, const MedAsrBlockWeights& w,
                            int32_t d, int32_t n_heads, float rope_theta, int32_t max_pos_emb, bool use_flash,
                            ggml_tensor* attn_mask) {
  // d has to be a multiple of n_heads, as the heads are joined back to width d at the end. With d
  // 512 and 8 heads hd is 64 and the scale 1/8.
  const int64_t h = n_heads, hd = d / n_heads, t = a->ne[1], b = a->ne[2];
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  // The fused call below passes no mask, so a masked batch has to take the explicit path or padded
  // frames would be attended to.
  const bool flash = use_flash && attn_mask == nullptr;
  // The rotation comes before the heads are moved: ggml_rope_ext matches the positions with ne[2],
  // which is time only in the layout [hd, H, T, B].
  auto rotated = [&](ggml_tensor* weight) {
    ggml_tensor* y = ggml_reshape_4d(ctx, product(ctx, weight, a), hd, h, t, b);
    return ggml_rope_ext(ctx, y, positions, nullptr, static_cast<int>(hd), GGML_ROPE_TYPE_NEOX, max_pos_emb,
                         rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
  };
  auto heads = [&](ggml_tensor* y) { return ggml_cont(ctx, ggml_permute(ctx, y, 0, 2, 1, 3)); };  // [hd, T, H, B]
  ggml_tensor* q = heads(rotated(w.attn_q));
  ggml_tensor* k = heads(rotated(w.attn_k));
  // Values are not rotated; only queries and keys carry position.
  ggml_tensor* v = heads(ggml_reshape_4d(ctx, product(ctx, w.attn_v, a), hd, h, t, b));
  ggml_tensor* context = nullptr;
  if (flash) {
    context = host_attention(ctx, q, k, v, nullptr, scale);  // [hd, H, T, B]
  } else {
    ggml_tensor* kq = short_product(ctx, k, q);  // [T_k, T_q, H, B]
    // The mask is added before the softmax applies its scale, so mask values are scaled as well:
    // at hd 64 an entry of -1000 acts as -125. Its shape [T, 1, 1, B] hides padded keys from every
    // query and head.
    if (attn_mask != nullptr) kq = ggml_add(ctx, kq, attn_mask);
    ggml_tensor* probs = ggml_soft_max_ext(ctx, kq, nullptr, scale, 0.0f);
    // Transposed values are [T, hd, H, B], so the product sums over the key frames that probs
    // holds in ne[0].
    context = ggml_mul_mat(ctx, ggml_cont(ctx, ggml_transpose(ctx, v)), probs);  // [hd, T, H, B]
    context = ggml_cont(ctx, ggml_permute(ctx, context, 0, 2, 1, 3));           // [hd, H, T, B]
  }
  return product(ctx, w.attn_o, ggml_reshape_3d(ctx, context, d, t, b));
}

// Maps this family's tensors to the slots of the shared conformer convolution. The folded
// BatchNorm arrives as a scale and a shift per channel, so no running statistics enter the graph.
ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* c, const MedAsrBlockWeights& w, ggml_tensor* bn_scale,
                         ggml_tensor* bn_shift, int32_t d, int32_t conv_kernel, bool direct_pw, ggml_tensor* conv_mask) {
  using S = conformer::ConformerBlockWeights;
  conformer::ConformerBlockWeights cw;
  cw.t[S::kPw1W] = w.conv_pointwise1;
  cw.t[S::kDwW] = w.conv_depthwise;
  cw.t[S::kPw2W] = w.conv_pointwise2;
  cw.t[S::kConvScale] = bn_scale;
  cw.t[S::kConvShift] = bn_shift;
  conformer::ConformerBlockOptions opt;
  opt.d_model = d;
  opt.conv_kernel = conv_kernel;
  // An even kernel puts its extra zero frame on the right.
  opt.conv_left = (conv_kernel - 1) / 2;
  // Both sides add up to the kernel less one, which keeps the frame count and lets the residual be
  // added. Kernel 32 gives 15 and 16; kernel 31 gives 15 and 15.
  opt.conv_right = conv_kernel - 1 - opt.conv_left;
  opt.conv.direct_pointwise = direct_pw ? 1 : 0;
  opt.conv.direct_depthwise = 1;
  opt.conv_norm = 0;
  opt.conv_mask = conv_mask;
  return conformer::conv_module(ctx, c, cw, opt);
}

// Runs feed-forward, attention, convolution and feed-forward in that order, normalising the input
// of each stage, then applies a closing norm. Returns null if the convolution module cannot be
// built.
ggml_tensor* conformer_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions, const MedAsrBlockWeights& w,
                             ggml_tensor* bn_scale, ggml_tensor* bn_shift, const MedAsrHparams& hp, bool direct_pw,
                             bool use_flash, ggml_tensor* attn_mask, ggml_tensor* conv_mask, const BlockTaps* taps) {
  const float eps = hp.layer_norm_eps;
  // Both feed-forward stages share the two feed-forward residual weights.
  ggml_tensor* f = ffn(ctx, norm(ctx, x, w.norm_ff1, eps), w.ff1_up, w.ff1_down);
  // The carried value is weighted too, so this is w0 · x + w1 · f and not a plain residual.
  x = ggml_add(ctx, weighted(ctx, x, hp.ff_residual_w0), weighted(ctx, f, hp.ff_residual_w1));
  // The tap names say block 0 whatever the block, so taps must be passed for the first block only.
  tap_into(taps ? taps->post_ff1 : nullptr, x, "enc.block.0.post_ff1");

  // Attention is added with no weights, unlike the other three stages.
  x = ggml_add(ctx, x,
               rope_attention(ctx, norm(ctx, x, w.norm_attn, eps), positions, w, hp.hidden, hp.n_heads, hp.rope_theta,
                              hp.max_pos_emb, use_flash, attn_mask));
  tap_into(taps ? taps->post_attn : nullptr, x, "enc.block.0.post_attn");

  ggml_tensor* c = conv_module(ctx, norm(ctx, x, w.norm_conv, eps), w, bn_scale, bn_shift, hp.hidden, hp.conv_kernel,
                               direct_pw, conv_mask);
  if (c == nullptr) return nullptr;
  x = ggml_add(ctx, weighted(ctx, x, hp.conv_residual_w0), weighted(ctx, c, hp.conv_residual_w1));
  tap_into(taps ? taps->post_conv : nullptr, x, "enc.block.0.post_conv");

  f = ffn(ctx, norm(ctx, x, w.norm_ff2, eps), w.ff2_up, w.ff2_down);
  x = ggml_add(ctx, weighted(ctx, x, hp.ff_residual_w0), weighted(ctx, f, hp.ff_residual_w1));
  tap_into(taps ? taps->post_ff2 : nullptr, x, "enc.block.0.post_ff2");
  return norm(ctx, x, w.norm_post, eps);
}

// Builds the nodes without computing anything. The caller has to allocate the graph and fill mel,
// positions, BatchNorm values and any masks before a run. g.graph is assigned last, so an early
// return leaves it without a graph, which is how failure shows.
MedAsrEncoderGraph build_encoder_graph(ggml_context* ctx, const MedAsrWeights& w, const MedAsrHparams& hp,
                                       int32_t n_mel_frames, const char* backend_name, int32_t n_batch,
                                       bool pad_masks) {
  MedAsrEncoderGraph g;
  if (ctx == nullptr || n_mel_frames <= 0) {
    engine_log(ORLAY_LOG_ERROR, "medasr encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx),
               n_mel_frames);
    return g;
  }
  const int64_t b = std::max(1, n_batch);
  const int64_t d = hp.hidden;
  // A single clip has no padding, so it goes without masks even when they are asked for and can
  // keep the fused attention.
  const bool masks = pad_masks && n_batch > 1;
  g.mel_in = new_input(ctx, GGML_TYPE_F32, hp.num_mels, n_mel_frames, 1, b, "mel.in");
  if (g.mel_in == nullptr) return g;
  const bool direct_pw = conformer::use_direct_pointwise_conv(backend_name);

  ggml_tensor* sub_taps[3] = {nullptr, nullptr, nullptr};
  ggml_tensor* x = subsampling(ctx, g.mel_in, w.subsampling, hp, sub_taps);
  if (x == nullptr) return g;
  g.sub_dense_0 = sub_taps[0];
  g.sub_conv_0 = sub_taps[1];
  g.sub_conv_1 = sub_taps[2];
  g.subsampling_out = tap(x, "enc.subsampling.out");
  // Read from the built tensor, so positions and masks match the real subsampled length.
  const int64_t t2 = x->ne[1];

  // With no blocks the subsampling result is the output; positions, masks and logits are not
  // created.
  if (w.blocks.empty()) {
    g.output = g.subsampling_out;
    g.graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(g.graph, g.output);
    return g;
  }
  g.positions = new_input(ctx, GGML_TYPE_I32, t2, 1, 1, 1, "enc.positions");
  if (masks) {
    // The two masks differ in shape because their targets do: attention scores are [T_k, T_q, H,
    // B], with the batch in ne[3], while the convolution works on three dimensions with the batch
    // in ne[2].
    g.attn_pad_mask = new_input(ctx, GGML_TYPE_F32, t2, 1, 1, b, "enc.attn_pad_mask");
    g.conv_pad_mask = new_input(ctx, GGML_TYPE_F32, t2, 1, b, 1, "enc.conv_pad_mask");
  }
  for (size_t i = 0; i < w.blocks.size(); ++i) {
    char name[64];
    // The buffer can be reused for the next name, as ggml_set_name copies the text into the
    // tensor.
    std::snprintf(name, sizeof(name), "enc.block.%zu.conv_bn.scale", i);
    ggml_tensor* scale = new_input(ctx, GGML_TYPE_F32, d, 1, 1, 1, name);
    std::snprintf(name, sizeof(name), "enc.block.%zu.conv_bn.bias", i);
    ggml_tensor* shift = new_input(ctx, GGML_TYPE_F32, d, 1, 1, 1, name);
    if (scale == nullptr || shift == nullptr) return g;
    // The reshaped tensor is a view that shares its data with the named input, so values written
    // to one are seen by the other.
    g.bn_scale_in.push_back(ggml_reshape_1d(ctx, scale, d));
    g.bn_shift_in.push_back(ggml_reshape_1d(ctx, shift, d));
  }
  bool use_flash = true;
  bool unused = true;
  apply_flash_env(use_flash, unused);
  // Repeats the condition rope_attention uses, so that the caller can tell which path the graph
  // took. The two have to be changed together.
  g.flash = use_flash && g.attn_pad_mask == nullptr;

  const BlockTaps taps0 = {&g.post_ff1, &g.post_attn, &g.post_conv, &g.post_ff2};
  for (size_t i = 0; i < w.blocks.size(); ++i) {
    x = conformer_block(ctx, x, g.positions, w.blocks[i], g.bn_scale_in[i], g.bn_shift_in[i], hp, direct_pw,
                        use_flash, g.attn_pad_mask, g.conv_pad_mask, i == 0 ? &taps0 : nullptr);
    if (x == nullptr) return g;
    char name[32];
    std::snprintf(name, sizeof(name), "enc.block.%d.out", static_cast<int>(i));
    g.layer_outputs.push_back(tap(x, name));
  }
  g.out_norm_out = tap(norm(ctx, x, w.out_norm_weight, hp.layer_norm_eps), "enc.out_norm.out");
  // The reshape needs exactly d × vocab_size elements and gives the weight the two-dimensional
  // form that the product takes.
  ggml_tensor* proj = ggml_reshape_2d(ctx, w.ctc_proj_weight, d, hp.vocab_size);
  ggml_tensor* z = ggml_add(ctx, product(ctx, proj, g.out_norm_out), w.ctc_proj_bias);
  g.ctc_logits_raw = tap(z, "enc.ctc_logits.raw");
  // Marked as an output so the allocator does not reuse its memory before the host reads it.
  ggml_set_output(z);
  // The same logits with time first, [T2, V, B], copied so that they lie contiguous for reading.
  g.ctc_logits = tap(ggml_cont(ctx, ggml_permute(ctx, z, 1, 0, 2, 3)), "enc.ctc_logits");
  ggml_set_output(g.ctc_logits);
  g.output = g.ctc_logits_raw;
  // The usual 8192 nodes, more for a stack deeper than they cover.
  g.graph = ggml_new_graph_custom(ctx, stack_capacity(8192, 128, static_cast<int64_t>(w.blocks.size()), 2048), false);
  if (g.graph == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "medasr encoder: ggml_new_graph_custom failed");
    return g;
  }
  // The raw logits go in first; the second call then adds only the transposed copy, as the nodes
  // they share are already in the graph.
  ggml_build_forward_expand(g.graph, g.ctc_logits_raw);
  ggml_build_forward_expand(g.graph, g.ctc_logits);
  return g;
}

}  // namespace orlay::medasr
