// Stacked log-mel rows, the conformer encoder (block-local Shaw attention,
// captures of chosen blocks, CTC self-conditioning at half depth) and the
// Q-Former projector over fixed windows of encoder frames.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "arch/granite5_ctc/granite5_ctc.h"
#include "causal_lm/graph_inputs.h"
#include "arch/granite_speech/granite_speech.h"
#include "conformer/conv_ops.h"
#include "conformer/internal/shapes.h"
#include "conformer/shaw_block_attn.h"
#include "core/activations.h"
#include "core/log.h"
#include "dump/dump.h"

namespace orlay::granite {
namespace {

using S = conformer::ConformerLayerWeights;
using conformer::internal::linear;

using causal_lm::input;

// Takes audio to the embeddings the decoder splices in. mel_stack prepares rows in host memory,
// build_encoder describes the graph that runs them through the conformer in blocks of
// enc_context_size, and build_projector turns each window of encoder frames into a fixed number of
// audio embeddings. The builders only describe work: a graph has to be allocated before
// fill_encoder_inputs writes to its tensors, and computed after that. A builder that fails returns
// its struct with a null graph.
ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
  return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, eps), w), b);
}

// Rounds up for positive values: 401 over 200 gives 600 / 200 = 3.
int32_t ceil_div(int32_t a, int32_t b) { return (a + b - 1) / b; }

}  // namespace

// Joins each pair of neighbouring mel frames into one row of twice the width, which halves the
// frame rate. The frontend's buffer holds one band after another, so the copy also turns it into
// frame order.
orlay_status mel_stack(const MelFrontend& frontend, const float* samples, int32_t n_samples, int32_t n_threads,
                       std::vector<float>& rows, int32_t& n_rows) {
  // Cleared first, so that each error return leaves zero rows; run_batch skips an item by that
  // count.
  n_rows = 0;
  if (samples == nullptr || n_samples < 1) return ORLAY_ERR_INVALID_ARGUMENT;
  std::vector<float> mel;
  int32_t n_mels = 0;
  int32_t frames = 0;
  if (const orlay_status s = frontend.compute(samples, static_cast<size_t>(n_samples), mel, n_mels, frames, n_threads);
      s != ORLAY_OK) {
    return s;
  }
  if (n_mels < 1) return ORLAY_ERR_INVALID_ARGUMENT;
  // An odd last frame is dropped: 1001 frames give 500 rows. A single frame gives none and is
  // refused.
  const int32_t used = frames - frames % 2;
  const int32_t stacked = used / 2;
  if (stacked < 1) return ORLAY_ERR_INVALID_ARGUMENT;
  // The distance between bands is taken from the buffer's size, as a band may hold more values
  // than the frames reported. A shorter one would make the copy read into the next band or past
  // the end.
  const auto stride = static_cast<int64_t>(mel.size() / static_cast<size_t>(n_mels));
  if (stride < 1 || stride < frames) {
    engine_log(ORLAY_LOG_ERROR, "granite: mel buffer stride (%lld) < expected frames (%d)",
               static_cast<long long>(stride), frames);
    return ORLAY_ERR_GGUF_LOAD;
  }
  const auto m = static_cast<size_t>(n_mels);
  rows.assign(static_cast<size_t>(stacked) * 2 * m, 0.0f);
  for (int32_t i = 0; i < stacked; ++i) {
    float* row = rows.data() + static_cast<size_t>(i) * 2 * m;
    for (size_t j = 0; j < m; ++j) {
      // Row 3 takes frame 6 in its first half and frame 7 in its second.
      row[j] = mel[j * static_cast<size_t>(stride) + static_cast<size_t>(2 * i)];
      row[m + j] = mel[j * static_cast<size_t>(stride) + static_cast<size_t>(2 * i + 1)];
    }
  }
  n_rows = stacked;
  return ORLAY_OK;
}

ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const EncoderBlock& block, int32_t kernel,
                         int32_t channels) {
  // The file stores the pointwise kernels [1, in, out]; the module multiplies them as [in, out].
  EncoderBlock b = block;
  const int64_t hidden = x->ne[0];
  // The reshapes are views of the loaded weights, put into the local copy b, so no data is moved.
  // With 512 hidden and 1024 channels the two kernels become [512, 2048] and [1024, 512].
  b.t[S::kPw1W] = ggml_reshape_2d(ctx, block.t[S::kPw1W], hidden, 2 * int64_t{channels});
  b.t[S::kPw2W] = ggml_reshape_2d(ctx, block.t[S::kPw2W], channels, hidden);
  return granite5_ctc::conv_module(ctx, x, b, kernel, channels, 1, nullptr);
}

GraniteEncoderGraph build_encoder(ggml_context* ctx, const GraniteWeights& w, const GraniteHparams& hp, int32_t t) {
  GraniteEncoderGraph g;
  const int32_t k = hp.enc_context_size;
  if (ctx == nullptr || t < 1 || k < 1 || hp.enc_hidden < 1 ||
      static_cast<int32_t>(w.enc_blocks.size()) != hp.enc_n_layers) {
    engine_log(ORLAY_LOG_ERROR, "granite encoder: invalid arguments (T=%d, context %d, %zu blocks for %d)", t, k,
               w.enc_blocks.size(), hp.enc_n_layers);
    return g;
  }
  const int64_t h = hp.enc_hidden;
  // For 500 rows and a context of 200 there are 3 blocks, the last with 100 valid rows, and 100
  // rows of padding. For 400 rows the last block is full and zero_pad stays null.
  g.n_blocks = ceil_div(t, k);
  g.last_valid = t - k * (g.n_blocks - 1);
  g.mel_in = input(ctx, GGML_TYPE_F32, {hp.enc_input_dim, t, 1}, "enc.mel_in");
  // Within a block of k rows the distance between two rows runs from -(k - 1) to k - 1, which
  // makes 2k - 1 values.
  g.pos_rows = input(ctx, GGML_TYPE_I32, {2 * k - 1, 1, 1}, "enc.pos_rows");
  g.last_block_mask = input(ctx, GGML_TYPE_F32, {k, k, g.n_blocks}, "enc.last_block_mask");
  if (int64_t{k} * g.n_blocks > t) {
    g.zero_pad = input(ctx, GGML_TYPE_F32, {h, int64_t{k} * g.n_blocks - t, 1}, "enc.zero_pad");
  }
  ggml_tensor* x = linear(ctx, w.input_linear_w, g.mel_in, w.input_linear_b);
  g.input_linear_out = tap(x, "enc.input_linear.out");
  const int32_t n_layers = hp.enc_n_layers;
  const int64_t channels = int64_t{hp.enc_conv_expansion} * h;
  std::vector<ggml_tensor*> captured;
  char name[64];
  for (int32_t j = 0; j < n_layers; ++j) {
    const EncoderBlock& b = w.enc_blocks[static_cast<size_t>(j)];
    x = conformer::ff_half(ctx, x, b.t[S::kNormFf1W], b.t[S::kNormFf1B], b.t[S::kFf1W1], b.t[S::kFf1B1],
                           b.t[S::kFf1W2], b.t[S::kFf1B2]);
    if (x == nullptr) return g;
    granite_conformer::ShawAttnWeights aw;
    aw.norm_weight = b.t[S::kNormAttnW];
    aw.norm_bias = b.t[S::kNormAttnB];
    aw.q = b.t[S::kQW];
    aw.kv = b.t[kKvSlot];
    aw.rel_pos_emb = b.t[S::kPosW];
    aw.out = b.t[S::kOutW];
    aw.out_bias = b.t[S::kOutB];
    ggml_tensor* a = granite_conformer::shaw_block_attn(ctx, x, g.zero_pad, g.last_block_mask, aw, hp.enc_n_heads,
                                                        hp.enc_head_dim, k, g.n_blocks, t, kEncoderEps, g.pos_rows);
    if (a == nullptr) return g;
    // Attention and convolution return only their contribution, which is added to x here; ff_half
    // returns the new x.
    x = ggml_add(ctx, x, a);
    x = ggml_add(ctx, x, conv_module(ctx, x, b, hp.enc_conv_kernel, static_cast<int32_t>(channels)));
    x = conformer::ff_half(ctx, x, b.t[S::kNormFf2W], b.t[S::kNormFf2B], b.t[S::kFf2W1], b.t[S::kFf2B1],
                           b.t[S::kFf2W2], b.t[S::kFf2B2]);
    if (x == nullptr) return g;
    x = conformer::layer_norm(ctx, x, b.t[S::kNormOutW], b.t[S::kNormOutB]);
    // The listed layers count from 1, so 5 captures the output of index 4. The capture comes
    // before the CTC feedback, so a block captured at half depth does not contain it.
    if (std::find(hp.cat_hidden_layers.begin(), hp.cat_hidden_layers.end(), j + 1) != hp.cat_hidden_layers.end()) {
      captured.push_back(x);
    }
    // At half depth, after index 4 of 10, the class probabilities of each frame are mapped back to
    // the hidden width and added, so later blocks see the provisional CTC guess. A single-layer
    // encoder never gets here.
    if (j + 1 == n_layers / 2) {
      ggml_tensor* classes = ggml_soft_max(ctx, linear(ctx, w.ctc_proj_w, x, w.ctc_proj_b));
      x = ggml_add(ctx, x, linear(ctx, w.ctc_bypass_w, classes, w.ctc_bypass_b));
    }
    std::snprintf(name, sizeof name, "enc.block.%d.out", j);
    if (j == 0) {
      g.block0_out = tap(x, name);
    } else if (j == n_layers / 2) {
      g.block_mid_out = tap(x, name);
    } else if (j == n_layers - 1) {
      g.block_last_out = tap(x, name);
    }
  }
  ggml_tensor* out = nullptr;
  // Joins along the feature dimension, in block order whatever the order of the list, with the
  // final output last. One capture of 512 features gives frames of 1024.
  for (ggml_tensor* c : captured) out = out == nullptr ? c : ggml_concat(ctx, out, c, 0);
  out = out == nullptr ? ggml_cont(ctx, x) : ggml_concat(ctx, out, x, 0);
  g.out = tap(out, "enc.out");
  ggml_set_output(g.out);
  g.graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
  if (g.graph == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "granite encoder: ggml_new_graph_custom failed");
    return g;
  }
  ggml_build_forward_expand(g.graph, g.out);
  for (ggml_tensor* extra : {g.input_linear_out, g.block0_out, g.block_mid_out, g.block_last_out}) {
    if (extra != nullptr) ggml_build_forward_expand(g.graph, extra);
  }
  return g;
}

// Writes the inputs of an allocated encoder graph. The t given here must be the one the graph was
// built with, since it sets how many bytes are copied from rows.
void fill_encoder_inputs(const GraniteEncoderGraph& g, const GraniteHparams& hp, const float* rows, int32_t t) {
  const int32_t k = hp.enc_context_size;
  ggml_backend_tensor_set(g.mel_in, rows, 0, static_cast<size_t>(t) * static_cast<size_t>(hp.enc_input_dim) * 4);
  const std::vector<int32_t> pos = granite_conformer::build_pos_rows(k, hp.enc_max_pos_emb);
  ggml_backend_tensor_set(g.pos_rows, pos.data(), 0, pos.size() * sizeof(int32_t));
  const size_t block = static_cast<size_t>(k) * static_cast<size_t>(k);
  std::vector<float> mask(block * static_cast<size_t>(g.n_blocks), 0.0f);
  // Only a partly filled last block needs masking; the others keep their zeros. With k = 200 and 3
  // blocks the mask has 120000 values and the last block starts at 80000.
  if (g.last_valid > 0 && g.last_valid < k) {
    const std::vector<float> last = granite_conformer::build_last_block_mask(k, g.last_valid);
    std::copy(last.begin(), last.end(), mask.end() - static_cast<std::ptrdiff_t>(block));
  }
  ggml_backend_tensor_set(g.last_block_mask, mask.data(), 0, mask.size() * sizeof(float));
  // The padding has to be written out, because allocating a tensor does not clear its memory.
  if (g.zero_pad != nullptr) {
    const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(g.zero_pad)), 0.0f);
    ggml_backend_tensor_set(g.zero_pad, zeros.data(), 0, zeros.size() * sizeof(float));
  }
}

// Applies one linear layer to every token of every window as a single 2-D product, then restores
// the shape: 3 queries in 34 windows are multiplied as 102 rows. The reshape needs contiguous
// data, hence the copy.
ggml_tensor* window_linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b) {
  if (!ggml_is_contiguous(x)) x = ggml_cont(ctx, x);
  ggml_tensor* y = linear(ctx, w, ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1] * x->ne[2] * x->ne[3]), b);
  return ggml_reshape_4d(ctx, y, y->ne[0], x->ne[1], x->ne[2], x->ne[3]);
}

// Windows are the batch dimension, so tokens of different windows never meet. Keys may outnumber
// queries, as in cross attention with 3 queries over 15 frames.
ggml_tensor* qformer_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int32_t n_heads,
                               int32_t head_dim) {
  const int64_t hd = head_dim;
  const int64_t nh = n_heads;
  const int64_t nq = q->ne[1];
  const int64_t nk = k->ne[1];
  const int64_t n = q->ne[2];
  // [hd, n_tokens, heads, windows] views; flash attention gives
  // [hd, heads, nq, windows], heads concatenated.
  const auto split = [&](ggml_tensor* t, int64_t tokens) {
    if (!ggml_is_contiguous(t)) t = ggml_cont(ctx, t);
    return ggml_permute(ctx, ggml_reshape_4d(ctx, t, hd, nh, tokens, n), 0, 2, 1, 3);
  };
  // Without a mask each query sees its whole window, padding frames included. With heads of 64 the
  // scale is 1 / 8.
  ggml_tensor* out = ggml_flash_attn_ext(ctx, split(q, nq), split(k, nk), split(v, nk), nullptr,
                                         1.0f / std::sqrt(static_cast<float>(hd)), 0.0f, 0.0f);
  ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
  return ggml_reshape_3d(ctx, out, hd * nh, nq, n);
}

// Queries attend first to one another, then to the frames of their window, then pass the
// feed-forward part. The norm comes after each residual sum, not before the sub-layer.
ggml_tensor* qformer_layer(ggml_context* ctx, ggml_tensor* queries, ggml_tensor* windows, const ProjectorLayer& l,
                           int32_t n_heads, int32_t head_dim, float eps) {
  ggml_tensor* a = qformer_attention(ctx, window_linear(ctx, l.sa_q_w, queries, l.sa_q_b),
                                     window_linear(ctx, l.sa_k_w, queries, l.sa_k_b),
                                     window_linear(ctx, l.sa_v_w, queries, l.sa_v_b),
                                     n_heads, head_dim);
  ggml_tensor* h =
      norm(ctx, ggml_add(ctx, queries, window_linear(ctx, l.sa_out_w, a, l.sa_out_b)), l.norm_sa_w, l.norm_sa_b, eps);
  ggml_tensor* c = qformer_attention(ctx, window_linear(ctx, l.ca_q_w, h, l.ca_q_b),
                                     window_linear(ctx, l.ca_k_w, windows, l.ca_k_b),
                                     window_linear(ctx, l.ca_v_w, windows, l.ca_v_b), n_heads, head_dim);
  c = norm(ctx, ggml_add(ctx, h, window_linear(ctx, l.ca_out_w, c, l.ca_out_b)), l.norm_ca_w, l.norm_ca_b, eps);
  ggml_tensor* up = gelu_erf(ctx, window_linear(ctx, l.ffn_up_w, c, l.ffn_up_b));
  ggml_tensor* f = window_linear(ctx, l.ffn_down_w, up, l.ffn_down_b);
  return norm(ctx, ggml_add(ctx, c, f), l.norm_ffn_w, l.norm_ffn_b, eps);
}

GraniteProjectorGraph build_projector(ggml_context* ctx, const GraniteWeights& w, const GraniteHparams& hp,
                                      int32_t t) {
  GraniteProjectorGraph g;
  const int32_t p = hp.prj_hidden;
  if (hp.prj_n_heads < 1 || p % hp.prj_n_heads != 0) {
    engine_log(ORLAY_LOG_ERROR, "granite projector: prj_hidden (%d) not divisible by n_heads (%d)", p, hp.prj_n_heads);
    return g;
  }
  const int32_t win = hp.window_size;
  const int32_t q = queries_per_window(hp);
  if (ctx == nullptr || t < 1 || win < 1 || q != kQueriesPerWindow ||
      static_cast<int32_t>(w.prj_layers.size()) != hp.prj_n_layers) {
    engine_log(ORLAY_LOG_ERROR, "granite projector: invalid arguments (T=%d, window %d, %d queries)", t, win, q);
    return g;
  }
  const int32_t head_dim = p / hp.prj_n_heads;
  const int64_t e = hp.prj_encoder_hidden_size;
  // For 500 frames and windows of 15 there are 34 windows, 10 padding frames and, at 3 queries
  // each, 102 audio embeddings.
  g.n_windows = ceil_div(t, win);
  g.n_audio = q * g.n_windows;
  g.pad = win * g.n_windows - t;
  g.enc_in = input(ctx, GGML_TYPE_F32, {e, t, 1}, "proj.enc_in");
  ggml_tensor* frames = g.enc_in;
  if (g.pad > 0) {
    // An input like enc_in, so the caller has to fill it; it exists only when the frames do not
    // divide evenly into windows.
    g.enc_pad = input(ctx, GGML_TYPE_F32, {e, g.pad, 1}, "proj.enc_pad");
    frames = ggml_concat(ctx, frames, g.enc_pad, 1);
  }
  ggml_tensor* windows = ggml_reshape_3d(ctx, frames, e, win, g.n_windows);
  ggml_tensor* queries = ggml_reshape_2d(ctx, ggml_cast(ctx, w.query, GGML_TYPE_F32), p, q);
  // The final_norm weights act on the learned queries before the first layer. Since all windows
  // start from the same queries, norming comes before the repeat and is done once. The cast gives
  // ggml_norm the F32 data it works on.
  queries = norm(ctx, queries, w.final_norm_w, w.final_norm_b, hp.prj_layer_norm_eps);
  queries = ggml_repeat_4d(ctx, queries, p, q, g.n_windows, 1);
  for (const ProjectorLayer& l : w.prj_layers) {
    queries = qformer_layer(ctx, queries, windows, l, hp.prj_n_heads, head_dim, hp.prj_layer_norm_eps);
  }
  g.qformer_out = tap(queries, "proj.qformer.out");
  // Flattens the windows in time order, so audio embedding 7 is query 1 of window 2 when each
  // window has 3.
  g.out = tap(linear(ctx, w.proj_linear_w, ggml_reshape_2d(ctx, queries, p, g.n_audio), w.proj_linear_b), "proj.out");
  ggml_set_output(g.out);
  g.graph = ggml_new_graph_custom(ctx, kProjectorNodes, false);
  if (g.graph == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "granite projector: ggml_new_graph_custom failed");
    return g;
  }
  ggml_build_forward_expand(g.graph, g.out);
  ggml_build_forward_expand(g.graph, g.qformer_out);
  return g;
}

}  // namespace orlay::granite
