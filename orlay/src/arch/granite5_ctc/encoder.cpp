// The granite5_ctc encoder graph: input projection, conformer blocks with
// block-local Shaw attention (one mask set per sequence length), halving
// blocks, CTC self-conditioning, CTC projection; and its host mask builders.
#include <algorithm>
#include <cstdio>

#include "arch/granite5_ctc/granite5_ctc.h"
#include "conformer/conv_ops.h"
#include "conformer/internal/shapes.h"
#include "conformer/shaw_block_attn.h"
#include "core/activations.h"
#include "core/log.h"
#include "dump/dump.h"

namespace orlay::granite5_ctc {

namespace {

using S = conformer::ConformerLayerWeights;
using conformer::internal::linear;

// Makes a named leaf tensor that holds no values yet. ggml_set_input tells the graph allocator
// that the data comes from outside, so the host has to write it after allocation and before the
// compute. ggml copies the name into the tensor, which lets callers reuse one text buffer.
ggml_tensor* input(ggml_context* ctx, ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2, const char* name) {
  ggml_tensor* t = ggml_new_tensor_3d(ctx, type, ne0, ne1, ne2);
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

// Rounds up for positive operands: 450 frames in blocks of 200 give 649 / 200 = 3.
int32_t ceil_div(int32_t a, int32_t b) { return (a + b - 1) / b; }

// Records a tensor in g.named under a copied name, then passes it through tap and hands back what
// tap returns. It holds a reference to the graph record, so that record must outlive it.
struct Namer {
  Granite5CtcEncoderGraph& g;
  ggml_tensor* operator()(ggml_tensor* t, const char* name, bool keep = true) const {
    g.named.emplace_back(name, t);
    return tap(t, name, keep);
  }
};

}  // namespace

// Lays the mask out as utterance, chunk, query row, key column. With c = 4, 6 frames and lengths
// {6, 3} there are 2 chunks per utterance: the first keeps 4 and 2 keys, the second 3 and 0. Empty
// lengths stand for one utterance that fills all frames.
std::vector<float> make_pad_mask(int32_t c, int32_t n_frames, const std::vector<int32_t>& lengths) {
  if (c < 1 || n_frames < 1) return {};
  const size_t u_count = std::max<size_t>(1, lengths.size());
  const int32_t chunks = ceil_div(n_frames, c);
  const size_t block = static_cast<size_t>(c) * static_cast<size_t>(c);
  std::vector<float> mask(u_count * static_cast<size_t>(chunks) * block, 0.0f);
  for (size_t u = 0; u < u_count; ++u) {
    const int32_t valid = lengths.empty() ? n_frames : std::min(n_frames, lengths[u]);
    for (int32_t k = 0; k < chunks; ++k) {
      // Counts the real keys in chunk k. The clamp gives c for a chunk wholly inside the utterance
      // and 0 for one wholly past its end.
      const int32_t v = std::clamp(valid - k * c, 0, c);
      float* m = mask.data() + (u * static_cast<size_t>(chunks) + static_cast<size_t>(k)) * block;
      for (int32_t r = 0; r < c; ++r) {
        // Every query row masks the same columns, rows of padding frames included. The value is
        // finite, so a row with all its keys masked still has a defined softmax, where -inf
        // throughout would give NaN.
        for (int32_t col = v; col < c; ++col) m[static_cast<size_t>(r) * c + col] = -1e30f;
      }
    }
  }
  return mask;
}

// Flattens to utterance after utterance, matching a [1, n, B] tensor that broadcasts over
// channels. Five frames with lengths {5, 3} give 1 1 1 1 1 then 1 1 1 0 0.
std::vector<float> make_frame_mask(int32_t n_frames, const std::vector<int32_t>& lengths) {
  if (n_frames < 1) return {};
  const size_t u_count = std::max<size_t>(1, lengths.size());
  std::vector<float> mask(u_count * static_cast<size_t>(n_frames), 0.0f);
  for (size_t u = 0; u < u_count; ++u) {
    const int32_t valid = lengths.empty() ? n_frames : std::min(n_frames, lengths[u]);
    for (int32_t t = 0; t < std::max(valid, 0); ++t) mask[u * static_cast<size_t>(n_frames) + t] = 1.0f;
  }
  return mask;
}

// Runs norm, pointwise expansion to twice the channels, gating back to E, depthwise convolution,
// folded BatchNorm, SiLU and the pointwise projection. The residual is not added here, because the
// caller has to shorten it first when stride is 2.
ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const Granite5CtcBlockWeights& w, int32_t kernel,
                         int32_t channels, int32_t stride, ggml_tensor* frame_mask) {
  const int64_t e = channels;
  const int64_t n = x->ne[1];
  const int64_t b = x->ne[2];
  ggml_tensor* h = conformer::layer_norm(ctx, x, w.t[S::kNormConvW], w.t[S::kNormConvB]);
  h = linear(ctx, w.t[S::kPw1W], h, w.t[S::kPw1B]);  // [2E, n, B]
  // The first E channels are the values and the last E their gates. Both views keep h's strides,
  // so consecutive frames in them lie 2E elements apart.
  ggml_tensor* value = ggml_view_3d(ctx, h, e, n, b, h->nb[1], h->nb[2], 0);
  ggml_tensor* gate = ggml_view_3d(ctx, h, e, n, b, h->nb[1], h->nb[2], static_cast<size_t>(e) * ggml_element_size(h));
  // sigmoid(g) = (1 + tanh(g / 2)) / 2, the tanh in one vector pass where
  // ggml's sigmoid takes an exponential per value.
  ggml_tensor* half_gate = ggml_scale(ctx, ggml_cont(ctx, gate), 0.5f);
  h = ggml_mul(ctx, value, ggml_scale_bias(ctx, vector_tanh(ctx, half_gate), 0.5f, 0.5f));
  // Has to come before the depthwise convolution, the step that mixes frames: a kernel of 15
  // reaches 7 frames to each side and would carry padding into the last real frames.
  if (frame_mask) h = ggml_mul(ctx, h, frame_mask);
  ggml_tensor* k = ggml_reshape_2d(ctx, w.t[S::kDwW], kernel, e);
  // For an odd kernel this padding keeps n frames at stride 1. At stride 2 it gives (n - 1) / 2 +
  // 1, so 225 frames become 113, one more than the halved residual has.
  h = conformer::conv1d_depthwise_channels(ctx, k, h, stride, (kernel - 1) / 2);  // [E, n', B]
  if (h == nullptr) return nullptr;
  // The folded BatchNorm is one scale and one shift per channel; the 1-D shapes broadcast over
  // frames and batch.
  h = ggml_add(ctx, ggml_mul(ctx, h, ggml_reshape_1d(ctx, w.t[S::kBnScale], e)),
               ggml_reshape_1d(ctx, w.t[S::kBnShift], e));
  return linear(ctx, w.t[S::kPw2W], ggml_silu(ctx, h), w.t[S::kPw2B]);
}

// Works in order: check the arguments, plan the stages, create the inputs, chain the blocks, mark
// the outputs. An early return leaves g.graph null, which is how a caller recognises failure;
// too_short singles out audio that collapsed. The host must fill mel_in, pos_rows and each stage's
// masks and zero padding before computing.
Granite5CtcEncoderGraph build_encoder_graph(ggml_context* ctx, const Granite5CtcWeights& w,
                                            const Granite5CtcHparams& hp, int32_t t_enc,
                                            const std::vector<int32_t>& lengths) {
  Granite5CtcEncoderGraph g;
  const int32_t c = hp.context_size;
  if (ctx == nullptr || t_enc < 1 || c < 1 || hp.hidden < 1 || hp.input_dim < 1 ||
      static_cast<int32_t>(w.blocks.size()) != hp.n_layers) {
    engine_log(ORLAY_LOG_ERROR, "granite5_ctc encoder: invalid arguments (T_enc=%d, context %d, %zu blocks for %d)",
               t_enc, c, w.blocks.size(), hp.n_layers);
    return g;
  }
  for (const int32_t len : lengths) {
    if (len < 1 || len > t_enc) {
      engine_log(ORLAY_LOG_ERROR, "granite5_ctc encoder: utterance length %d outside [1, %d]", len, t_enc);
      return g;
    }
  }
  const int32_t batch = std::max<int32_t>(1, static_cast<int32_t>(lengths.size()));
  // True as soon as one length falls short of t_enc, even for a single utterance. Only then are
  // frame masks created; pad masks exist either way, since the last chunk can be partly empty.
  const bool ragged = std::any_of(lengths.begin(), lengths.end(), [&](int32_t l) { return l != t_enc; });
  g.n_batch = batch;
  const int64_t d = hp.hidden;
  const int64_t e = int64_t{hp.conv_expansion} * hp.hidden;
  // The binary search relies on subsample_layers being sorted. A duplicated entry still halves
  // only once.
  auto subsamples = [&](int32_t j) {
    return std::binary_search(hp.subsample_layers.begin(), hp.subsample_layers.end(), j);
  };

  // Stage plan: one mask set per distinct length met by a block.
  std::vector<int32_t> working = lengths.empty() ? std::vector<int32_t>{t_enc} : lengths;
  int32_t cur = t_enc;
  for (int32_t i = 0; i < hp.n_layers; ++i) {
    // With t_enc = 450, context 200 and halvings at blocks 4 and 8, the stages are 450, 225 and
    // 112 frames in 3, 2 and 1 chunks. The lookup precedes the halving, so a halving block runs
    // its own attention at the longer length. Blocks store an index because push_back may move the
    // stages.
    auto found = std::find_if(g.stages.begin(), g.stages.end(),
                              [cur](const Granite5CtcStage& s) { return s.n_frames == cur; });
    if (found == g.stages.end()) {
      g.stages.push_back({cur, ceil_div(cur, c), nullptr, nullptr, nullptr});
      found = g.stages.end() - 1;
    }
    g.stage_of_block.push_back(static_cast<int32_t>(found - g.stages.begin()));
    if (subsamples(i)) {
      // Lengths round down just as cur does. A short utterance in a longer batch can reach 0 here
      // while cur stays positive, so final_lengths may hold zeros.
      for (int32_t& len : working) len /= 2;
      cur /= 2;
      if (cur < 1) {
        engine_log(ORLAY_LOG_ERROR,
                   "granite5_ctc encoder: audio too short — the sequence collapses to 0 frames at subsampling block %d "
                   "(T_enc=%d)",
                   i, t_enc);
        g.stages.clear();
        g.stage_of_block.clear();
        g.too_short = true;
        return g;
      }
    }
  }
  g.final_lengths = working;
  g.n_frames_out = cur;

  Namer name{g};
  g.mel_in = input(ctx, GGML_TYPE_F32, hp.input_dim, t_enc, batch, "mel.in");
  g.named.emplace_back("mel.in", g.mel_in);
  dump_keep_tensor(g.mel_in);
  // One row for each relative offset from -(c - 1) to c - 1, 399 for a context of 200. All stages
  // share it because the chunk size does not change.
  g.pos_rows = input(ctx, GGML_TYPE_I32, 2 * c - 1, 1, 1, "enc.pos_rows");
  char buf[64];
  for (size_t s = 0; s < g.stages.size(); ++s) {
    Granite5CtcStage& st = g.stages[s];
    std::snprintf(buf, sizeof(buf), "enc.pad_mask.%zu", s);
    st.pad_mask = input(ctx, GGML_TYPE_F32, c, c, int64_t{st.n_chunks} * batch, buf);
    const int32_t padded = st.n_chunks * c;
    // 450 frames fill 3 chunks of 200 only with 150 more, so zero_pad gets 150 frames. An exact
    // multiple such as 400 leaves it null.
    if (padded > st.n_frames) {
      std::snprintf(buf, sizeof(buf), "enc.zero_pad.%zu", s);
      st.zero_pad = input(ctx, GGML_TYPE_F32, d, padded - st.n_frames, batch, buf);
    }
    if (ragged) {
      std::snprintf(buf, sizeof(buf), "enc.frame_mask.%zu", s);
      st.frame_mask = input(ctx, GGML_TYPE_F32, 1, st.n_frames, batch, buf);
    }
  }

  ggml_tensor* x = linear(ctx, w.input_linear_weight, g.mel_in, w.input_linear_bias);
  // The projection's bias can make even all-zero mel rows non-zero, so padding is cleared after it
  // and not before.
  if (!g.stages.empty() && g.stages[0].frame_mask) x = ggml_mul(ctx, x, g.stages[0].frame_mask);
  name(x, "enc.input_linear.out");

  // Taps up to the block after the last halving, and blocks 0 and 1 at least.
  const int32_t last_tapped = hp.subsample_layers.empty() ? 1 : hp.subsample_layers.back() + 1;
  for (int32_t j = 0; j < hp.n_layers; ++j) {
    const Granite5CtcBlockWeights& b = w.blocks[static_cast<size_t>(j)];
    const Granite5CtcStage& st = g.stages[static_cast<size_t>(g.stage_of_block[static_cast<size_t>(j)])];
    const bool tapped = j <= last_tapped;
    auto tap = [&](ggml_tensor* t, const char* stage) {
      if (!tapped) return;
      std::snprintf(buf, sizeof(buf), "enc.block.%d.%s", j, stage);
      name(t, buf);
    };
    x = conformer::ff_half(ctx, x, b.t[S::kNormFf1W], b.t[S::kNormFf1B], b.t[S::kFf1W1], b.t[S::kFf1B1],
                           b.t[S::kFf1W2], b.t[S::kFf1B2]);
    if (x == nullptr) return g;
    tap(x, "post_ff1");
    granite_conformer::ShawAttnWeights aw;
    aw.norm_weight = b.t[S::kNormAttnW];
    aw.norm_bias = b.t[S::kNormAttnB];
    aw.q = b.t[S::kQW];
    aw.kv = b.t[kKvSlot];
    aw.rel_pos_emb = b.t[S::kPosW];
    aw.out = b.t[S::kOutW];
    aw.out_bias = b.t[S::kOutB];
    ggml_tensor* a = granite_conformer::shaw_block_attn(ctx, x, st.zero_pad, st.pad_mask, aw, hp.n_heads,
                                                        hp.head_dim, c, st.n_chunks, st.n_frames, kNormEps,
                                                        g.pos_rows);
    if (a == nullptr) return g;
    // shaw_block_attn's result is the branch alone; the residual is added here, and r feeds both
    // the convolution and the shortcut around it.
    ggml_tensor* r = ggml_add(ctx, x, a);
    tap(r, "post_attn");
    const bool halve = subsamples(j);
    ggml_tensor* y = conv_module(ctx, r, b, hp.conv_kernel_size, static_cast<int32_t>(e), halve ? 2 : 1,
                                 st.frame_mask);
    // The shortcut halves by averaging neighbouring frames. For 225 frames, half is 112: frames 0
    // and 1 up to 222 and 223 are paired and frame 224 is dropped. The strided convolution
    // returned 113, so its last frame is cut to make the sum fit.
    if (halve) {
      const int64_t half = st.n_frames / 2;
      ggml_tensor* even = ggml_view_3d(ctx, r, d, half, r->ne[2], 2 * r->nb[1], r->nb[2], 0);
      ggml_tensor* odd = ggml_view_3d(ctx, r, d, half, r->ne[2], 2 * r->nb[1], r->nb[2], r->nb[1]);
      r = ggml_scale(ctx, ggml_add(ctx, ggml_cont(ctx, even), ggml_cont(ctx, odd)), 0.5f);
      if (y->ne[1] > half) y = ggml_cont(ctx, ggml_view_3d(ctx, y, d, half, y->ne[2], y->nb[1], y->nb[2], 0));
    }
    x = ggml_add(ctx, r, y);
    tap(x, "post_conv");
    x = conformer::ff_half(ctx, x, b.t[S::kNormFf2W], b.t[S::kNormFf2B], b.t[S::kFf2W1], b.t[S::kFf2B1],
                           b.t[S::kFf2W2], b.t[S::kFf2B2]);
    if (x == nullptr) return g;
    tap(x, "post_ff2");
    x = conformer::layer_norm(ctx, x, b.t[S::kNormOutW], b.t[S::kNormOutB]);
    std::snprintf(buf, sizeof(buf), "enc.block.%d.out", j);
    name(x, buf);
    // self_cond_layer counts from 1, so 6 acts after block index 5 and 0 never matches. The class
    // probabilities are projected back to the hidden width and added, using the same CTC weights
    // as the final output.
    if (j + 1 == hp.self_cond_layer) {
      ggml_tensor* mid = name(linear(ctx, w.ctc_proj_weight, x, w.ctc_proj_bias), "enc.ctc.mid_logits");
      ggml_tensor* inject = linear(ctx, w.ctc_bypass_weight, ggml_soft_max(ctx, mid), w.ctc_bypass_bias);
      x = ggml_add(ctx, x, name(inject, "enc.ctc.mid_injection"));
    }
  }
  // "enc.input_linear.out" may be the output itself (no blocks): a view keeps
  // the two names apart.
  if (hp.n_layers == 0) x = ggml_view_3d(ctx, x, x->ne[0], x->ne[1], x->ne[2], x->nb[1], x->nb[2], 0);
  g.enc_out = name(x, "enc.out", false);
  // The CTC projection also reads this tensor; without the output flag the allocator could reuse
  // its memory once that step is done.
  ggml_set_output(g.enc_out);
  g.ctc_logits = name(linear(ctx, w.ctc_proj_weight, x, w.ctc_proj_bias), "enc.ctc_logits");
  ggml_set_output(g.ctc_logits);
  g.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
  if (g.graph == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "granite5_ctc encoder: ggml_new_graph_custom failed");
    return g;
  }
  // This pulls in everything the logits depend on. The next call adds only what is not yet in the
  // graph, as enc_out is what tap returned while the projection reads x.
  ggml_build_forward_expand(g.graph, g.ctc_logits);
  ggml_build_forward_expand(g.graph, g.enc_out);
  return g;
}

}  // namespace orlay::granite5_ctc
