// The sensevoice encoder graph: prompt rows in front of the features,
// sinusoidal positions, the main and second SAN-M stacks, the CTC head and
// its log-soft-max.
#include <cmath>
#include <cstdio>

#include "arch/sensevoice/sensevoice.h"
#include "core/graph_blocks.h"
#include "core/log.h"
#include "core/log_soft_max.h"
#include "core/packed_product.h"
#include "dump/dump.h"
#include "session/session.h"
#include "session/session_graph.h"

namespace orlay::sensevoice {

namespace {

// Creates a named leaf whose data the caller fills in before the graph is computed. The input flag
// tells the ggml allocator to reserve memory for it up front.
ggml_tensor* new_input(ggml_context* ctx, ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                       const char* name) {
  ggml_tensor* t = ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

// Runs one stack, naming its first, middle and last outputs
// ("<prefix>.%d.out"); the middle one is layers/2 and, when it is also the
// last, only the middle tap is kept.
ggml_tensor* run_stack(ggml_context* ctx, ggml_tensor* x, const std::vector<LayerWeights>& layers,
                       const sanm::SanmOptions& opt, const char* prefix, ggml_tensor*& first, ggml_tensor*& mid,
                       ggml_tensor*& last, int32_t& mid_index, int32_t& last_index) {
  const int32_t n = static_cast<int32_t>(layers.size());
  // The index -1 matches no layer, so the corresponding output is left untouched. Five layers give
  // middle 2 and last 4; two layers give middle 1 and no separate last; one layer is both first
  // and middle. An empty stack returns x unchanged.
  mid_index = n > 0 ? n / 2 : -1;
  last_index = n > 0 && n - 1 != mid_index ? n - 1 : -1;
  for (int32_t i = 0; i < n && x != nullptr; ++i) {
    x = sanm::layer(ctx, x, layers[static_cast<size_t>(i)], opt);
    if (x == nullptr) return nullptr;
    char name[64];
    std::snprintf(name, sizeof(name), "%s.%d.out", prefix, i);
    if (i == 0 || i == mid_index || i == last_index) tap(x, name);
    if (i == 0) first = x;
    if (i == mid_index) mid = x;
    if (i == last_index) last = x;
  }
  return x;
}

}  // namespace

SenseVoiceEncoderGraph build_encoder_graph(ggml_context* ctx, const SenseVoiceWeights& w, const SenseVoiceHparams& hp,
                                           int32_t n_lfr_frames, int32_t n_batch, bool pad_masks,
                                           int32_t* best_ids) {
  SenseVoiceEncoderGraph g;
  if (ctx == nullptr || n_lfr_frames <= 0 || n_batch <= 0) {
    engine_log(ORLAY_LOG_ERROR, "sensevoice encoder: invalid arg (ctx=%p, n_lfr_frames=%d, n_batch=%d)",
               static_cast<void*>(ctx), n_lfr_frames, n_batch);
    return g;
  }
  const int64_t T = n_lfr_frames;
  const int64_t B = n_batch;
  // Prompt rows come before the audio in time: one language row, two event and emotion rows and
  // one text-normalisation row, so 100 feature frames make 104 positions.
  const int64_t P = T + kPrefixPositions;
  const int64_t D = hp.d_input;
  // A single clip runs without masks even when the caller asks for them.
  const bool masks = pad_masks && n_batch > 1;

  g.features_in = new_input(ctx, GGML_TYPE_F32, D, T, B, 1, "frontend.in");
  g.features = tap(g.features_in, "frontend.fbank.lfr.cmvn.out");
  if (masks) {
    g.attn_pad_mask = new_input(ctx, GGML_TYPE_F32, P, 1, 1, B, "batch.attn_pad_mask");
    g.conv_pad_mask = new_input(ctx, GGML_TYPE_F32, 1, P, B, 1, "batch.conv_pad_mask");
  }
  g.lid_idx = new_input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "prefix.lid_idx");
  g.event_emo_idx = new_input(ctx, GGML_TYPE_I32, 2, 1, 1, 1, "prefix.event_emo_idx");
  g.textnorm_idx = new_input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "prefix.textnorm_idx");
  // The position table has no batch dimension; the addition below broadcasts it over the clips.
  g.pe = new_input(ctx, GGML_TYPE_F32, D, P, 1, 1, "pe.in");

  g.lid_emb = tap(ggml_get_rows(ctx, w.embed, g.lid_idx), "enc.prefix.lid_emb");
  g.event_emo_emb = tap(ggml_get_rows(ctx, w.embed, g.event_emo_idx), "enc.prefix.event_emo_emb");
  g.textnorm_emb = tap(ggml_get_rows(ctx, w.embed, g.textnorm_idx), "enc.prefix.textnorm_emb");
  ggml_tensor* x = nullptr;
  if (B == 1) {
    x = ggml_concat(ctx, ggml_concat(ctx, g.lid_emb, g.event_emo_emb, 1),
                    ggml_concat(ctx, g.textnorm_emb, g.features_in, 1), 1);
  } else {
    ggml_tensor* prefix =
        ggml_concat(ctx, ggml_concat(ctx, g.lid_emb, g.event_emo_emb, 1), g.textnorm_emb, 1);  // [D, 4]
    // Concatenation needs equal sizes in the other dimensions, so the prompt is copied once per
    // clip. The new tensor serves only as the target shape, and all clips in a batch share one
    // prompt.
    prefix = ggml_repeat(ctx, prefix, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, D, kPrefixPositions, B));
    x = ggml_concat(ctx, prefix, g.features_in, 1);
  }
  g.with_prefix = tap(x, "enc.input.with_prefix");
  // Prompt and features are scaled before the positions are added, so the positions themselves
  // stay unscaled. The factor uses d_model, although the rows are still d_input wide at this
  // point.
  x = ggml_add(ctx, ggml_scale(ctx, x, std::sqrt(static_cast<float>(hp.d_model))), g.pe);
  g.embed_out = tap(x, "enc.embed.out");

  sanm::SanmOptions opt;
  opt.n_heads = hp.n_heads;
  opt.d_model = hp.d_model;
  opt.kernel = hp.kernel_size;
  if (masks) {
    // Every query row sees the same key mask: [P, 1, 1, B] spread over the rows.
    opt.att_mask = ggml_repeat(ctx, g.attn_pad_mask, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, P, P, 1, B));
    opt.value_mask = g.conv_pad_mask;
  }
  // Flash attention starts enabled only without masks, and the environment may change that. The
  // masks are tested again afterwards so that the environment cannot enable it for a masked batch.
  // The second switch is not used here.
  bool flash = !masks;
  bool unused = false;
  apply_flash_env(flash, unused);
  g.flash = flash && !masks;
  opt.flash = g.flash ? 1 : 0;

  // This layer takes rows of width d_input and hands on rows of width d_model, which is why it
  // sits outside the stack. When it or a later layer yields null, the function returns before
  // g.graph is assigned, so callers must check the graph.
  x = sanm::layer_first(ctx, x, w.first_layer, opt);
  if (x == nullptr) return g;
  g.first_out = tap(x, "enc.encoders0.0.out");
  x = run_stack(ctx, x, w.layers, opt, "enc.encoders", g.enc0_out, g.enc_mid_out, g.enc_last_out, g.enc_mid,
                g.enc_last);
  if (x == nullptr) return g;
  g.after_norm = tap(sanm::layer_norm(ctx, x, w.after_norm_weight, w.after_norm_bias), "enc.after_norm.out");
  // The second stack starts from the normalised output of the first. With no second-stack layers,
  // that output goes straight on to tp_norm.
  x = run_stack(ctx, g.after_norm, w.tp_layers, opt, "enc.tp_encoders", g.tp0_out, g.tp_mid_out, g.tp_last_out,
                g.tp_mid, g.tp_last);
  if (x == nullptr) return g;
  g.tp_norm = tap(sanm::layer_norm(ctx, x, w.tp_norm_weight, w.tp_norm_bias), "enc.tp_norm.out");
  g.logits_raw = tap(packed_product(ctx, w.ctc_weight, g.tp_norm, w.ctc_bias), "ctc.logits.raw");
  g.best_ids = best_ids;
  g.output = tap(log_soft_max(ctx, g.logits_raw, best_ids), "ctc.log_probs");
  // Marking the result as an output keeps the allocator from reusing its memory for other nodes
  // before the caller reads it.
  ggml_set_output(g.output);

  const int64_t layers = int64_t{hp.n_blocks} + hp.tp_blocks;
  // The node capacity is derived from the number of layers in both stacks, the first layer
  // included. A change that adds many nodes per layer has to keep within it, as ggml aborts when a
  // graph overflows.
  g.graph = ggml_new_graph_custom(ctx, stack_capacity(8192, 96, layers, 1024), false);
  if (g.graph == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "sensevoice encoder: ggml_new_graph_custom failed");
    return g;
  }
  // Collects the nodes that the output depends on, in an order that can be computed.
  ggml_build_forward_expand(g.graph, g.output);
  return g;
}

}  // namespace orlay::sensevoice
