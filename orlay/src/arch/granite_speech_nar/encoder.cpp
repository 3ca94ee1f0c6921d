// The encoder graph (granite's blocks, the character CTC head with
// self-conditioning after half the blocks, captures after it, the BPE head
// on the final frames) and the importance-pooled BPE CTC draft.
#include <algorithm>
#include <cstdio>
#include <string>

#include "arch/granite_speech_nar/granite_speech_nar.h"
#include "causal_lm/graph_inputs.h"
#include "conformer/internal/shapes.h"
#include "conformer/shaw_block_attn.h"
#include "core/graph_blocks.h"
#include "core/log.h"
#include "dump/dump.h"

namespace orlay::granite_nar {
namespace {

using S = conformer::ConformerLayerWeights;
using conformer::internal::linear;

using causal_lm::input;

}  // namespace

// Builds the encoder's compute graph, fills its inputs and turns its outputs into a draft of token
// ids. build_encoder lays T stacked mel rows out in attention blocks of fixed size; a null `graph`
// in its result is the sign of failure, whatever other fields are already set. fill_encoder_inputs
// needs the same hparams and T as the build, since the tensor shapes depend on both. bpe_ctc works
// on plain vectors once the graph has run.
std::vector<int32_t> capture_blocks(const std::vector<int32_t>& layer_indices, int32_t n_layers) {
  std::vector<int32_t> blocks;
  blocks.reserve(layer_indices.size());
  // With 16 layers, {4, -1} becomes {3, 15}. Nothing is clamped: 17 gives 16, which no block
  // matches, and build_encoder then refuses the missing capture.
  for (const int32_t g : layer_indices) blocks.push_back(g > 0 ? g - 1 : g < 0 ? n_layers + g : 0);
  return blocks;
}

GraniteNarEncoderGraph build_encoder(ggml_context* ctx, const GraniteNarWeights& w, const GraniteNarHparams& hp,
                                     int32_t t) {
  GraniteNarEncoderGraph g;
  const int32_t c = hp.enc_context_size;
  if (ctx == nullptr || t < 1 || c < 1 || static_cast<int32_t>(w.enc_blocks.size()) != hp.enc_n_layers) {
    engine_log(ORLAY_LOG_ERROR, "granite_nar encoder: invalid arguments (T=%d, context %d, %zu blocks for %d)", t, c,
               w.enc_blocks.size(), hp.enc_n_layers);
    return g;
  }
  const int64_t h = hp.enc_hidden;
  // Rounds up: T = 450 with context 200 gives 3 blocks, 50 valid frames in the last one and 150
  // columns of zero padding. At T = 400 the last block is full, last_valid is 200 and zero_pad
  // stays null.
  g.n_blocks = (t + c - 1) / c;
  g.last_valid = t - c * (g.n_blocks - 1);
  g.mel_in = input(ctx, GGML_TYPE_F32, {hp.enc_input_dim, t, 1}, "enc.mel_in");
  // Two positions within a block of c can differ by -(c - 1) to c - 1, which makes 2c - 1 offsets.
  g.pos_rows = input(ctx, GGML_TYPE_I32, {2 * c - 1, 1, 1}, "enc.pos_rows");
  g.last_block_mask = input(ctx, GGML_TYPE_F32, {c, c, g.n_blocks}, "enc.last_block_mask");
  if (int64_t{c} * g.n_blocks > t) {
    g.zero_pad = input(ctx, GGML_TYPE_F32, {h, int64_t{c} * g.n_blocks - t, 1}, "enc.zero_pad");
  }
  ggml_tensor* x = linear(ctx, w.input_linear_w, g.mel_in, w.input_linear_b);
  g.taps.push_back(tap(x, "enc.input_linear.out"));
  const int32_t n = hp.enc_n_layers;
  const int32_t mid = n / 2;
  const std::vector<int32_t> blocks = capture_blocks(hp.layer_indices, n);
  std::vector<ggml_tensor*> captured(blocks.size(), nullptr);
  const auto channels = static_cast<int32_t>(int64_t{hp.enc_conv_expansion} * h);
  char name[64];
  for (int32_t i = 0; i < n; ++i) {
    const EncoderBlock& b = w.enc_blocks[static_cast<size_t>(i)];
    const auto block_tap = [&](const char* what) {
      if (i == 0) g.taps.push_back(tap(x, what));
    };
    x = conformer::ff_half(ctx, x, b.t[S::kNormFf1W], b.t[S::kNormFf1B], b.t[S::kFf1W1], b.t[S::kFf1B1],
                           b.t[S::kFf1W2], b.t[S::kFf1B2]);
    if (x == nullptr) return g;
    block_tap("enc.block.0.post_ff1");
    granite_conformer::ShawAttnWeights aw;
    aw.norm_weight = b.t[S::kNormAttnW];
    aw.norm_bias = b.t[S::kNormAttnB];
    aw.q = b.t[S::kQW];
    aw.kv = b.t[granite::kKvSlot];
    aw.rel_pos_emb = b.t[S::kPosW];
    aw.out = b.t[S::kOutW];
    aw.out_bias = b.t[S::kOutB];
    ggml_tensor* a = granite_conformer::shaw_block_attn(ctx, x, g.zero_pad, g.last_block_mask, aw, hp.enc_n_heads,
                                                        hp.enc_head_dim, c, g.n_blocks, t, granite::kEncoderEps,
                                                        g.pos_rows);
    if (a == nullptr) return g;
    // The residual is added here and after the convolution, whereas the result of ff_half replaces
    // x directly.
    x = ggml_add(ctx, x, a);
    block_tap("enc.block.0.post_attn");
    x = ggml_add(ctx, x, granite::conv_module(ctx, x, b, hp.enc_conv_kernel, channels));
    block_tap("enc.block.0.post_conv");
    x = conformer::ff_half(ctx, x, b.t[S::kNormFf2W], b.t[S::kNormFf2B], b.t[S::kFf2W1], b.t[S::kFf2B1],
                           b.t[S::kFf2W2], b.t[S::kFf2B2]);
    if (x == nullptr) return g;
    block_tap("enc.block.0.post_ff2");
    x = layer_norm(ctx, x, b.t[S::kNormOutW], b.t[S::kNormOutB], granite::kEncoderEps);
    block_tap("enc.block.0.out");
    // Block 0 is already tapped above, hence i > 0. The middle block is tapped before the bypass
    // below changes x.
    if (i > 0 && (i + 1 == mid || i + 1 == n)) {
      std::snprintf(name, sizeof name, "enc.block.%d.out", i);
      g.taps.push_back(tap(x, name));
    }
    // Self-conditioning: the class probabilities are projected back to the hidden width and added
    // to x, so later blocks see the character guess. With 16 layers this happens after block 7. It
    // must stay ahead of the capture loop, because a capture of this block includes the bypass.
    if (i + 1 == mid) {
      g.ctc_logits = tap(linear(ctx, w.ctc_proj_w, x, w.ctc_proj_b), "enc.ctc_logits");
      // Marking a tensor as output keeps the graph allocator from reusing its memory, so it can
      // still be read after the compute.
      ggml_set_output(g.ctc_logits);
      ggml_tensor* probs = ggml_soft_max(ctx, g.ctc_logits);
      // Class 0 of every frame: a strided view, made contiguous.
      ggml_tensor* blank = ggml_cont(ctx, ggml_view_2d(ctx, probs, 1, t, probs->nb[1], 0));
      g.mid_blank_probs = tap(ggml_reshape_1d(ctx, blank, t), "enc.mid_blank_probs");
      ggml_set_output(g.mid_blank_probs);
      x = ggml_add(ctx, x, linear(ctx, w.ctc_bypass_w, probs, w.ctc_bypass_b));
    }
    // No early exit, since several entries may name one block: 0 and 1 both mean block 0. The
    // slots keep the order of layer_indices, which sets the order of the concatenation.
    for (size_t k = 0; k < blocks.size(); ++k) {
      if (blocks[k] == i) captured[k] = x;
    }
    // The first block after the bypass; the last test avoids tapping it twice when it is also the
    // final block, as with n = 2.
    if (i == mid && i > 0 && i + 1 != n) {
      std::snprintf(name, sizeof name, "enc.block.%d.out", i);
      g.taps.push_back(tap(x, name));
    }
  }
  if (w.ctc_bpe_w != nullptr) {
    g.bpe_logits = tap(linear(ctx, w.ctc_bpe_w, x, w.ctc_bpe_b), "enc.ctc_bpe_logits");
    ggml_set_output(g.bpe_logits);
  }
  ggml_tensor* cat = nullptr;
  for (size_t k = 0; k < captured.size(); ++k) {
    if (captured[k] == nullptr) {
      engine_log(ORLAY_LOG_ERROR, "granite_nar encoder: missing capture for layer index %d", hp.layer_indices[k]);
      return g;
    }
    cat = cat == nullptr ? captured[k] : ggml_concat(ctx, cat, captured[k], 0);
  }
  if (cat == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "granite_nar encoder: no layer to capture");
    return g;
  }
  g.graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
  if (g.graph == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "granite_nar encoder: ggml_new_graph_custom failed");
    return g;
  }
  // With a single capture `cat` is the block's own tensor, so the copy gives the output a node of
  // its own.
  g.cat_out = tap(ggml_cont(ctx, cat), "enc.cat_out");
  ggml_set_output(g.cat_out);
  for (ggml_tensor* out : {g.cat_out, g.ctc_logits, g.bpe_logits, g.mid_blank_probs}) {
    if (out != nullptr) ggml_build_forward_expand(g.graph, out);
  }
  // Nodes already in the graph are skipped, so this adds only taps that no output depends on.
  for (ggml_tensor* extra : g.taps) ggml_build_forward_expand(g.graph, extra);
  return g;
}

// Copies just the fields set below into granite's own records and lets its filler do the work;
// every other GraniteHparams field keeps its default there.
void fill_encoder_inputs(const GraniteNarEncoderGraph& g, const GraniteNarHparams& hp, const float* rows, int32_t t) {
  granite::GraniteEncoderGraph view;
  view.mel_in = g.mel_in;
  view.pos_rows = g.pos_rows;
  view.last_block_mask = g.last_block_mask;
  view.zero_pad = g.zero_pad;
  view.n_blocks = g.n_blocks;
  view.last_valid = g.last_valid;
  granite::GraniteHparams gp;
  gp.enc_context_size = hp.enc_context_size;
  gp.enc_max_pos_emb = hp.enc_max_pos_emb;
  gp.enc_input_dim = hp.enc_input_dim;
  granite::fill_encoder_inputs(view, gp, rows, t);
}

void bpe_ctc(const std::vector<float>& importance, const std::vector<float>& logits, int32_t vb, int32_t t,
             int32_t window, int32_t blank, std::vector<int32_t>& draft) {
  draft.clear();
  if (t <= 0 || window <= 0 || vb <= 0) return;
  if (importance.size() < static_cast<size_t>(t)) {
    engine_log(ORLAY_LOG_ERROR, "granite_nar BPE CTC: importance has %zu entries, need >= %d", importance.size(), t);
    return;
  }
  if (logits.size() < static_cast<size_t>(t) * static_cast<size_t>(vb)) {
    engine_log(ORLAY_LOG_ERROR, "granite_nar BPE CTC: %zu logits, need %d x %d", logits.size(), t, vb);
    return;
  }
  // The last window may be short: T = 10 with window 4 gives 3 windows, the last covering frames 8
  // and 9.
  const int32_t n_win = (t + window - 1) / window;
  const auto width = static_cast<size_t>(vb);
  std::vector<float> pooled(width);
  bool have_prev = false;
  int32_t prev = 0;
  for (int32_t k = 0; k < n_win; ++k) {
    const int32_t first = k * window;
    const int32_t end = std::min(t, first + window);
    float sum = 0.0f;
    for (int32_t f = first; f < end; ++f) sum += importance[static_cast<size_t>(f)];
    int32_t label = blank;
    // A window with almost no importance counts as blank, which also avoids dividing by a sum near
    // zero.
    if (sum > 1e-9f) {
      std::fill(pooled.begin(), pooled.end(), 0.0f);
      for (int32_t f = first; f < end; ++f) {
        // Importances 0.1 and 0.3 become weights 0.25 and 0.75.
        const float weight = importance[static_cast<size_t>(f)] / sum;
        const float* row = logits.data() + static_cast<size_t>(f) * width;
        for (size_t v = 0; v < width; ++v) pooled[v] += weight * row[v];
      }
      if (vb > 1) label = static_cast<int32_t>(std::max_element(pooled.begin(), pooled.end()) - pooled.begin());
    }
    // have_prev lets a first label of 0 through when the blank is another id. prev also records
    // blanks, so with blank 0 the labels 5, 5, 0, 5 give the draft 4, 4.
    if (label != blank && (!have_prev || label != prev)) draft.push_back(blank == 0 ? label - 1 : label);
    prev = label;
    have_prev = true;
  }
}

}  // namespace orlay::granite_nar
