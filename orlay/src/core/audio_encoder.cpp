/*
 * Builds the graph of an audio encoder over a batch of C windows: a convolutional stem, then
 * blocks of self-attention and feed-forward layers. The stem turns mel input of F frames into [d,
 * F / 2, C] and adds the positions; each block takes and returns that shape, so blocks can be
 * chained. Windows stay in a dimension of their own and never attend to each other. These
 * functions only add nodes to ctx, and nothing is computed until the caller runs the graph.
 */
#include "core/audio_encoder.h"

#include <cmath>

#include "core/activations.h"
#include "core/graph_blocks.h"
#include "core/packed_product.h"
#include "core/short_product.h"

namespace orlay {
namespace {

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
  return packed_product(ctx, w, x, b);
}

// [d, T, C] -> [hd, T, h, C]
ggml_tensor* heads_of(ggml_context* ctx, ggml_tensor* x, int64_t hd, int64_t h) {
  // The permute is only a view with swapped strides, so users that need dense data call ggml_cont
  // first.
  return ggml_permute(ctx, ggml_reshape_4d(ctx, x, hd, h, x->ne[1], x->ne[2]), 0, 2, 1, 3);
}

// A 1-D convolution of every window of input [L, C_in, N]: [L_out, C_out, N].
ggml_tensor* conv_windows(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int stride) {
  const int64_t n = input->ne[2];
  if (n == 1) return conv1d_im2col(ctx, kernel, input, stride, 1, 1);
  const ggml_type columns_type = kernel->type == GGML_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
  ggml_tensor* columns = ggml_im2col(ctx, kernel, input, stride, 0, 1, 0, 1, 0, false, columns_type);
  // Folds the windows into the column count, so a single matrix product convolves them all; the
  // reshape below splits them again.
  ggml_tensor* y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, columns, columns->ne[0], columns->ne[1] * n),
                                ggml_reshape_2d(ctx, kernel, kernel->ne[0] * kernel->ne[1], kernel->ne[2]));
  if (kernel->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
  y = ggml_reshape_3d(ctx, y, columns->ne[1], n, kernel->ne[2]);  // [L_out, N, C_out]
  return ggml_cont(ctx, ggml_permute(ctx, y, 0, 2, 1, 3));
}

// A per-channel bias [d] over a [T, d] convolution output.
ggml_tensor* channel_bias(ggml_context* ctx, ggml_tensor* y, ggml_tensor* bias) {
  return ggml_add(ctx, y, ggml_reshape_2d(ctx, bias, 1, bias->ne[0]));
}

}  // namespace

int32_t audio_encoder_frames(int32_t n_mel_frames) {
  // The stride of 2 in the stem halves the length: 3000 mel frames give 1500, while 0, 1 or an odd
  // count gives -1.
  if (n_mel_frames < 2 || n_mel_frames % 2 != 0) return -1;
  return n_mel_frames / 2;
}

ggml_tensor* audio_encoder_stem(ggml_context* ctx, const AudioEncoderStem& stem, ggml_tensor* mel) {
  ggml_tensor* x = conv_windows(ctx, stem.conv0_w, mel, 1);  // [F, d, C]
  x = gelu_erf(ctx, channel_bias(ctx, x, stem.conv0_b));
  x = conv_windows(ctx, stem.conv1_w, x, 2);  // [F / 2, d, C]
  x = gelu_erf(ctx, channel_bias(ctx, x, stem.conv1_b));
  x = ggml_cont(ctx, ggml_transpose(ctx, x));  // [d, T, C]
  const int64_t t = x->ne[1];
  ggml_tensor* pos = stem.pos_emb;
  // A shorter window takes the first t rows of the table without a copy; t must not exceed its
  // rows.
  if (pos->ne[1] != t) pos = ggml_view_2d(ctx, pos, pos->ne[0], t, pos->nb[1], 0);
  return ggml_add(ctx, x, pos);
}

ggml_tensor* audio_encoder_attention(ggml_context* ctx, ggml_tensor* x, const AudioEncoderBlock& b, int32_t n_heads,
                                     bool use_flash) {
  const int64_t d = x->ne[0];
  const int64_t t = x->ne[1];
  const int64_t c = x->ne[2];
  // n_heads must divide d, or the reshape into heads does not fit.
  const int64_t hd = d / n_heads;
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  ggml_tensor* q = heads_of(ctx, linear(ctx, b.q_w, b.q_b, x), hd, n_heads);
  ggml_tensor* k = heads_of(ctx, packed_product(ctx, b.k_w, x), hd, n_heads);
  ggml_tensor* v = heads_of(ctx, linear(ctx, b.v_w, b.v_b, x), hd, n_heads);
  ggml_tensor* out = nullptr;
  if (use_flash) {
    out = ggml_flash_attn_ext(ctx, ggml_cont(ctx, q), ggml_cont(ctx, k), ggml_cont(ctx, v), nullptr, scale, 0.0f,
                              0.0f);  // [hd, h, T, C]
    ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
  } else {
    ggml_tensor* probs = ggml_soft_max_ext(ctx, short_product(ctx, k, q), nullptr, scale, 0.0f);  // [T, T, h, C]
    // ggml_mul_mat sums over the first dimension of both operands, so the key frames of v have to
    // come first to meet those of probs.
    ggml_tensor* v_t = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));                         // [T, hd, h, C]
    out = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, v_t, probs), 0, 2, 1, 3));          // [hd, h, T, C]
  }
  // Both branches end in [hd, h, T, C], so this reshape joins the heads back to d = hd * h.
  return linear(ctx, b.out_w, b.out_b, ggml_reshape_3d(ctx, out, d, t, c));
}

ggml_tensor* audio_encoder_block(ggml_context* ctx, ggml_tensor* x, const AudioEncoderBlock& b, int32_t n_heads,
                                 bool use_flash) {
  // Normalizes only what enters the attention; the sum takes x as it came.
  x = ggml_add(ctx, x,
               audio_encoder_attention(ctx, layer_norm(ctx, x, b.norm_attn_w, b.norm_attn_b), b, n_heads, use_flash));
  ggml_tensor* y = layer_norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b);
  y = linear(ctx, b.fc2_w, b.fc2_b, gelu_erf(ctx, linear(ctx, b.fc1_w, b.fc1_b, y)));
  return ggml_add(ctx, x, y);
}

}  // namespace orlay
