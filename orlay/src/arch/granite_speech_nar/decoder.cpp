// The Q-Former projector (per-layer norms of the captured states, a GELU
// layer projector, windows with learned positions, queries pooled from each
// window's frames, cross-attention-only blocks) and the one-pass
// bidirectional Granite decoder over [audio; interleaved draft].
#include <cmath>

#include "arch/granite_speech_nar/granite_speech_nar.h"
#include "causal_lm/graph_inputs.h"
#include "conformer/internal/shapes.h"
#include "core/activations.h"
#include "core/graph_blocks.h"
#include "core/log.h"
#include "core/packed_product.h"
#include "dump/dump.h"

namespace orlay::granite_nar {
namespace {

using conformer::internal::linear;

using causal_lm::input;

// A tensor already in F32 comes back unchanged, so no node is added for it; other types get a cast
// node in the graph.
ggml_tensor* as_f32(ggml_context* ctx, ggml_tensor* t) {
  return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}

// GELU in its tanh form computed in F32 (the CPU back end's ggml_gelu reads
// an F16 table): 0.5 x (1 + tanh(sqrt(2 / pi) (x + 0.044715 x^3))).
ggml_tensor* gelu_tanh(ggml_context* ctx, ggml_tensor* x) {
  // Worked for x = 1: inner is 1.044715, times 0.79788 gives 0.8336, tanh gives 0.6824, and 0.5 *
  // (1 + 0.6824) = 0.841. The final ggml_scale_bias supplies the "1 +" term.
  constexpr float kSqrt2OverPi = 0.7978845608028654f;
  ggml_tensor* inner = ggml_add(ctx, x, ggml_scale(ctx, ggml_mul(ctx, ggml_sqr(ctx, x), x), 0.044715f));
  ggml_tensor* t = vector_tanh(ctx, ggml_scale(ctx, inner, kSqrt2OverPi));
  return ggml_mul(ctx, ggml_scale(ctx, x, 0.5f), ggml_scale_bias(ctx, t, 1.0f, 1.0f));
}

// Scales each row by its root mean square, with no mean subtracted and no bias, then by the
// learned weight w, which broadcasts over the rows.
ggml_tensor* rms(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
  return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), w);
}

}  // namespace

// Only builds the graph: the caller has to fill enc_in, and t_pad_zero when pad > 0, before
// computing it. Invalid arguments are logged and g is returned before any tensor is created.
GraniteNarProjectorGraph build_projector(ggml_context* ctx, const GraniteNarWeights& w, const GraniteNarHparams& hp,
                                         int32_t t) {
  GraniteNarProjectorGraph g;
  const int32_t p = hp.prj_hidden;
  // The n_heads < 1 test comes first so that the modulo, and the head_dim division further down,
  // never divide by zero.
  if (hp.prj_n_heads < 1 || p % hp.prj_n_heads != 0) {
    engine_log(ORLAY_LOG_ERROR, "granite_nar projector: prj_hidden (%d) %% n_heads (%d) != 0", p, hp.prj_n_heads);
    return g;
  }
  const int32_t bw = hp.prj_block_size;
  const int32_t r = hp.prj_downsample_rate;
  const int32_t l = hp.prj_num_encoder_layers;
  // bw % r == 0 makes q a whole number of queries per window, which the 4-D reshape of y relies
  // on. Matching layer_norm_w against l keeps its indexing in the loop below within bounds.
  if (ctx == nullptr || t < 1 || bw < 1 || r < 1 || bw % r != 0 || l < 1 ||
      static_cast<int32_t>(w.layer_norm_w.size()) != l ||
      static_cast<int32_t>(w.prj_blocks.size()) != hp.prj_n_layers) {
    engine_log(ORLAY_LOG_ERROR, "granite_nar projector: invalid arguments (T=%d, block %d, downsample %d)", t, bw, r);
    return g;
  }
  const int32_t q = bw / r;
  const int32_t head_dim = p / hp.prj_n_heads;
  const int64_t e = hp.prj_encoder_dim;
  const float eps = hp.prj_layernorm_eps;
  // Rounds up to whole windows. With t = 125, block 15 and downsample 5: q = 3, n_windows = 139 /
  // 15 = 9, n_tok = 27 and pad = 135 - 125 = 10.
  g.n_windows = (t + bw - 1) / bw;
  g.n_tok = q * g.n_windows;
  g.pad = bw * g.n_windows - t;
  // Each frame's row holds the l captured states side by side, e values each, so the row width is
  // l * e.
  g.enc_in = input(ctx, GGML_TYPE_F32, {l * e, t}, "proj.enc_in");
  ggml_tensor* normed = nullptr;
  for (int32_t i = 0; i < l; ++i) {
    // State i starts i * e floats into each row while the stride stays that of the full row; with
    // e = 512, state 1 begins at byte 2048. Each state is normalised with its own weights, then
    // joined again along dimension 0 to the original width.
    ggml_tensor* slice = ggml_cont(ctx, ggml_view_2d(ctx, g.enc_in, e, t, g.enc_in->nb[1],
                                                     static_cast<size_t>(i) * static_cast<size_t>(e) * sizeof(float)));
    slice = layer_norm(ctx, slice, w.layer_norm_w[static_cast<size_t>(i)], w.layer_norm_b[static_cast<size_t>(i)], eps);
    normed = normed == nullptr ? slice : ggml_concat(ctx, normed, slice, 0);
  }
  ggml_tensor* y = gelu_tanh(ctx, linear(ctx, w.layer_projector_w, normed, w.layer_projector_b));
  // Padding is added after the layer projector, so the filler frames skip its bias and enter as
  // the zeros the caller writes. They still receive window positions below and count in the means:
  // a group with 2 real frames out of 5 is still divided by 5.
  if (g.pad > 0) {
    g.t_pad_zero = input(ctx, GGML_TYPE_F32, {p, g.pad}, "proj.t_pad_zero");
    y = ggml_concat(ctx, y, g.t_pad_zero, 1);
  }
  ggml_tensor* windows = ggml_reshape_3d(ctx, y, p, bw, g.n_windows);
  // Keys and values in every block read this same source. The positions are one [p, bw] table
  // broadcast over all windows; the pooled queries are taken from y, without these positions.
  ggml_tensor* source = ggml_add(ctx, windows, ggml_reshape_2d(ctx, as_f32(ctx, w.window_positions), p, bw));
  // Mean of each group of r frames: groups first, averaged over their rows.
  ggml_tensor* groups = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, y, p, r, q, g.n_windows), 1, 0, 2, 3));
  // The permute put the r frames of a group on dimension 0, where ggml_mean works, leaving [1, p,
  // q, n_windows]; the reshape drops the 1.
  ggml_tensor* x = ggml_reshape_3d(ctx, ggml_mean(ctx, groups), p, q, g.n_windows);
  // The learned queries are an offset added to the pooled means, the same q rows for each window.
  x = ggml_add(ctx, x, ggml_reshape_2d(ctx, as_f32(ctx, w.query), p, q));
  for (const ProjectorBlock& b : w.prj_blocks) {
    // Pre-norm residual block: only x is normalised here, source goes in as it is. There is no
    // self-attention step, so x is updated from the source frames and then by the SiLU
    // feed-forward.
    ggml_tensor* a = layer_norm(ctx, x, b.norm_attn_w, b.norm_attn_b, eps);
    ggml_tensor* att = granite::qformer_attention(ctx, granite::window_linear(ctx, b.q_w, a, b.q_b),
                                                  granite::window_linear(ctx, b.k_w, source, b.k_b),
                                                  granite::window_linear(ctx, b.v_w, source, b.v_b), hp.prj_n_heads,
                                                  head_dim);
    x = ggml_add(ctx, x, granite::window_linear(ctx, b.o_w, att, b.o_b));
    ggml_tensor* m = layer_norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b, eps);
    ggml_tensor* up = ggml_silu(ctx, granite::window_linear(ctx, b.fc1_w, m, b.fc1_b));
    x = ggml_add(ctx, x, granite::window_linear(ctx, b.fc2_w, up, b.fc2_b));
  }
  g.qformer_out = tap(x, "proj.qformer.out");
  // Windows are laid end to end, so query j of window i becomes row q * i + j; with q = 3, query 1
  // of window 2 is row 7.
  ggml_tensor* flat = ggml_reshape_2d(ctx, ggml_cont(ctx, x), p, g.n_tok);
  g.out = tap(linear(ctx, w.out_linear_w, layer_norm(ctx, flat, w.out_norm_w, w.out_norm_b, eps), w.out_linear_b),
              "proj.out");
  ggml_set_output(g.out);
  g.graph = ggml_new_graph_custom(ctx, kProjectorNodes, false);
  if (g.graph == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "granite_nar projector: ggml_new_graph_custom failed");
    return g;
  }
  ggml_build_forward_expand(g.graph, g.out);
  ggml_build_forward_expand(g.graph, g.qformer_out);
  return g;
}

granite::GraniteDecoderParams decoder_params(const GraniteNarHparams& hp) {
  granite::GraniteDecoderParams p;
  p.n_heads = hp.dec_n_heads;
  p.n_kv_heads = hp.dec_n_kv_heads;
  p.head_dim = hp.dec_head_dim;
  p.rope_n_ctx = hp.dec_max_positions;
  p.rms_eps = hp.dec_rms_norm_eps;
  p.rope_theta = hp.dec_rope_theta;
  p.attention_multiplier = hp.dec_attention_multiplier;
  p.residual_multiplier = hp.dec_residual_multiplier;
  return p;
}

// Pre-norm layer without a causal mask. x is [hidden, n_all] on entry and on return, which lets
// build_decoder chain the layers.
ggml_tensor* decoder_layer(ggml_context* ctx, ggml_tensor* x, const DecoderBlock& layer,
                           const granite::GraniteDecoderParams& p, int32_t n_all, ggml_tensor* positions) {
  const int64_t hd = p.head_dim;
  ggml_tensor* xn = rms(ctx, x, layer.norm_attn, p.rms_eps);
  // Splits the projected rows into [hd, n, n_all]. The token axis must be dimension 2 here because
  // ggml_rope_ext matches it against the length of positions, so the permute follows the rotation.
  const auto heads = [&](ggml_tensor* wt, int32_t n) {
    ggml_tensor* t = ggml_reshape_3d(ctx, packed_product(ctx, wt, xn), hd, n, n_all);
    return t;
  };
  const auto rope = [&](ggml_tensor* t) {
    return ggml_rope_ext(ctx, t, positions, nullptr, static_cast<int>(hd), GGML_ROPE_TYPE_NEOX, p.rope_n_ctx,
                         p.rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
  };
  // [hd, n_all, heads] views; the key/value heads broadcast over groups of
  // query heads. Flash attention gives [hd, heads, n_all], heads concatenated.
  ggml_tensor* q = ggml_permute(ctx, rope(heads(layer.q, p.n_heads)), 0, 2, 1, 3);
  ggml_tensor* k = ggml_permute(ctx, rope(heads(layer.k, p.n_kv_heads)), 0, 2, 1, 3);
  // Values are not rotated; only queries and keys carry position.
  ggml_tensor* v = ggml_permute(ctx, heads(layer.v, p.n_kv_heads), 0, 2, 1, 3);
  // The null mask lets audio and text rows attend to each other in both directions.
  // attention_multiplier is passed as the score scale in place of the usual 1 / sqrt(hd), which
  // would be 0.125 for hd = 64.
  ggml_tensor* out = ggml_flash_attn_ext(ctx, q, k, v, nullptr, p.attention_multiplier, 0.0f, 0.0f);
  ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
  out = ggml_reshape_2d(ctx, out, hd * p.n_heads, n_all);
  // The branch output is scaled before the addition, here and for the feed-forward; x itself is
  // never scaled.
  x = ggml_add(ctx, x, ggml_scale(ctx, packed_product(ctx, layer.o, out), p.residual_multiplier));
  xn = rms(ctx, x, layer.norm_ffn, p.rms_eps);
  // Gated feed-forward: the SiLU of gate multiplies up element by element, and down projects back
  // to the hidden width.
  ggml_tensor* f = ggml_mul(ctx, ggml_silu(ctx, packed_product(ctx, layer.gate, xn)), packed_product(ctx, layer.up, xn));
  return ggml_add(ctx, x, ggml_scale(ctx, packed_product(ctx, layer.down, f), p.residual_multiplier));
}

// Needs at least one audio row and one text row. The caller fills audio_in, text_ids and
// positions; positions has n_all entries, covering the audio rows first and then the text.
GraniteNarDecoderGraph build_decoder(ggml_context* ctx, const GraniteNarWeights& w, const GraniteNarHparams& hp,
                                     int32_t n_audio, int32_t n_text) {
  GraniteNarDecoderGraph g;
  if (ctx == nullptr || n_audio <= 0 || n_text <= 0) {
    engine_log(ORLAY_LOG_ERROR, "granite_nar decoder: invalid (n_audio=%d, n_text=%d)", n_audio, n_text);
    return g;
  }
  g.n_audio = n_audio;
  g.n_text = n_text;
  g.n_all = n_audio + n_text;
  const int64_t d = hp.dec_hidden;
  g.audio_in = input(ctx, GGML_TYPE_F32, {d, n_audio}, "dec.audio_in");
  g.text_ids = input(ctx, GGML_TYPE_I32, {n_text, 1}, "dec.text_ids");
  g.positions = input(ctx, GGML_TYPE_I32, {g.n_all, 1}, "dec.positions");
  g.graph = ggml_new_graph_custom(ctx, kDecoderNodes, false);
  if (g.graph == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "granite_nar decoder: ggml_new_graph_custom failed");
    return g;
  }
  ggml_tensor* e = as_f32(ctx, ggml_get_rows(ctx, w.token_embd, g.text_ids));
  g.flat_embeds = tap(ggml_concat(ctx, g.audio_in, e, 1), "dec.flat_embeds");
  // Applied after the join, so the rows of audio_in are multiplied as well as the token
  // embeddings.
  ggml_tensor* x = ggml_scale(ctx, g.flat_embeds, hp.dec_embedding_multiplier);
  const granite::GraniteDecoderParams params = decoder_params(hp);
  for (const DecoderBlock& b : w.dec_blocks) x = decoder_layer(ctx, x, b, params, g.n_all, g.positions);
  ggml_tensor* h = rms(ctx, x, w.output_norm, hp.dec_rms_norm_eps);
  // Drops the audio rows before the vocabulary product, which then runs for text rows only. With
  // n_audio = 27 and n_text = 9, rows 27 to 35 are kept.
  h = ggml_cont(ctx, ggml_view_2d(ctx, h, d, n_text, h->nb[1], static_cast<size_t>(n_audio) * h->nb[1]));
  // The embedding table doubles as the output head, giving [vocab, n_text].
  ggml_tensor* logits = ggml_mul_mat(ctx, w.token_embd, h);
  // Zero or negative scaling leaves the logits as they are, which also avoids dividing by zero; 1
  // would be a wasted node. A value of 8 turns a logit of 16 into 2.
  if (hp.dec_logits_scaling > 0.0f && hp.dec_logits_scaling != 1.0f) {
    logits = ggml_scale(ctx, logits, 1.0f / hp.dec_logits_scaling);
  }
  g.text_logits = tap(logits, "dec.text_logits");
  // Marked as output so the graph allocator does not reuse its memory before the caller reads it.
  ggml_set_output(g.text_logits);
  ggml_build_forward_expand(g.graph, g.text_logits);
  ggml_build_forward_expand(g.graph, g.flat_embeds);
  return g;
}

}  // namespace orlay::granite_nar
