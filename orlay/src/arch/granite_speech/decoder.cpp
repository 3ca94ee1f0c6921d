// The Granite decoder over the shared causal-LM layers: embeddings scaled by
// the embedding multiplier, scores by the attention multiplier, sub-layer
// outputs by the residual multiplier, logits divided by logits_scaling; the
// prompt prefill with the audio embeddings spliced in, the one-token step,
// and both batched.
#include <string>

#include "arch/granite_speech/granite_speech.h"
#include "causal_lm/graph_inputs.h"
#include "core/log.h"
#include "dump/dump.h"

namespace orlay::granite {
namespace {

using causal_lm::input;
using causal_lm::cache_ready;

// Builds the decoder's four graphs: prefill and step, each for one utterance and for a batch.
// Every builder declares its inputs, embeds the ids, scales them, passes them through the layers
// by way of a block wrapper, and ends in head and logits_of. Nothing is computed here; the caller
// allocates the graph, sets the inputs and runs it. Prefill and step must be given the same cache,
// since the step attends to the rows the prefill stored. The graph field is set last, so a null
// graph means failure even when other fields are filled.
CausalLmHparams causal_params(const GraniteDecoderParams& p) {
  CausalLmHparams c;
  c.n_heads = p.n_heads;
  c.n_kv_heads = p.n_kv_heads;
  c.head_dim = p.head_dim;
  c.rope_n_ctx = p.rope_n_ctx;
  c.rms_eps = p.rms_eps;
  c.rope_theta = p.rope_theta;
  c.attn_scale = p.attention_multiplier;
  c.residual_scale = p.residual_multiplier;
  return c;
}

// RMSNorm, the output matrix (the embedding when tied), 1 / logits_scaling.
ggml_tensor* head(ggml_context* ctx, const GraniteWeights& w, const GraniteHparams& hp, ggml_tensor* x,
                  ggml_tensor** normed = nullptr) {
  ggml_tensor* h = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_norm_eps), w.output_norm);
  if (normed != nullptr) *normed = h;
  return h;
}

// Kept apart from head so that build_decoder can cut the normed rows down to the last one before
// this product with the whole vocabulary.
ggml_tensor* logits_of(ggml_context* ctx, const GraniteWeights& w, const GraniteHparams& hp, ggml_tensor* h) {
  ggml_tensor* out = w.output != nullptr ? w.output : w.token_embd;
  ggml_tensor* logits = ggml_mul_mat(ctx, out, h);
  // A scaling of zero or less means none, which also keeps the division defined. With a scaling of
  // 8 a raw score of 24 becomes 3; the order of the scores, and so the argmax, does not change.
  if (hp.dec_logits_scaling > 0.0f) logits = ggml_scale(ctx, logits, 1.0f / hp.dec_logits_scaling);
  return logits;
}

}  // namespace

// The rope context comes from the model's maximum positions and not from the cache size, so a
// cache of another size leaves the rotary settings as they are.
GraniteDecoderParams decoder_params(const GraniteHparams& hp) {
  GraniteDecoderParams p;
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

// The prefill multiplies the separate gate and up matrices, the other graphs
// the packed one.
ggml_tensor* block_prefill(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const DecoderLayer& layer,
                           const GraniteDecoderParams& p, const KvCache& cache, int32_t layer_index, int32_t n_tokens,
                           ggml_tensor* mask, ggml_tensor* positions, bool flash, bool last_only) {
  CausalLmPrefillOptions o;
  o.use_flash = flash ? 1 : 0;
  // Meant for the final layer alone: an earlier layer has to hand on all rows, because the next
  // layer's attention needs them.
  o.last_row_only = last_only ? 1 : 0;
  o.last_row_same_bits = 1;
  o.n_slots = cache.n_seq;
  return causal_lm::block_prefill(ctx, graph, x, layer_view(layer, false), causal_params(p), cache, layer_index,
                                  n_tokens, mask, positions, o);
}

ggml_tensor* block_step(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const DecoderLayer& layer,
                        const GraniteDecoderParams& p, const KvCache& cache, int32_t layer_index, int32_t max_n_kv,
                        ggml_tensor* mask, ggml_tensor* position, ggml_tensor* row, bool flash) {
  return causal_lm::block_step(ctx, graph, x, layer_view(layer, true), causal_params(p), cache, layer_index, max_n_kv,
                               mask, position, row, flash);
}

ggml_tensor* block_prefill_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const DecoderLayer& layer,
                                   const GraniteDecoderParams& p, const KvCache& cache, int32_t layer_index,
                                   int32_t t_max, int32_t n_batch, ggml_tensor* mask, ggml_tensor* positions,
                                   ggml_tensor* rows, bool flash) {
  // There is no slower path for a batch. The null return makes build_prefill_batched stop at this
  // layer and give back no graph.
  if (!flash) {
    engine_log(ORLAY_LOG_ERROR, "granite block_prefill_batched: requires flash");
    return nullptr;
  }
  return causal_lm::block_prefill_batched(ctx, graph, x, layer_view(layer, true), causal_params(p), cache,
                                          layer_index, t_max, n_batch, mask, positions, rows, true);
}

ggml_tensor* block_step_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const DecoderLayer& layer,
                                const GraniteDecoderParams& p, const KvCache& cache, int32_t layer_index,
                                int32_t max_n_kv, int32_t n_batch, ggml_tensor* mask, ggml_tensor* positions,
                                ggml_tensor* rows, bool flash) {
  if (!flash) {
    engine_log(ORLAY_LOG_ERROR, "granite block_step_batched: requires flash");
    return nullptr;
  }
  return causal_lm::block_step_batched(ctx, graph, x, layer_view(layer, true), causal_params(p), cache, layer_index,
                                       max_n_kv, n_batch, mask, positions, rows, true);
}

// Prefill of one utterance: the audio rows replace the placeholder embeddings between prefix and
// suffix. The three parts have to add up to the prompt, such as 10 + 30 + 8 = 48, and at least one
// audio row is required.
GranitePrefillGraph build_decoder(ggml_context* ctx, const GraniteWeights& w, const GraniteHparams& hp,
                                  const KvCache& cache, int32_t t_prompt, int32_t n_audio, int32_t n_prefix,
                                  int32_t n_suffix, bool flash, bool last_only) {
  GranitePrefillGraph g;
  if (ctx == nullptr || t_prompt <= 0 || n_audio <= 0) {
    engine_log(ORLAY_LOG_ERROR, "granite decoder: invalid arg (T_prompt=%d, n_audio=%d)", t_prompt, n_audio);
    return g;
  }
  // Summed in 64 bits, so that huge counts cannot wrap round to a matching length.
  if (n_prefix < 0 || n_suffix < 0 || int64_t{n_prefix} + n_audio + n_suffix != t_prompt) {
    engine_log(ORLAY_LOG_ERROR, "granite decoder: prefix(%d)+n_audio(%d)+suffix(%d) != T_prompt(%d)", n_prefix,
               n_audio, n_suffix, t_prompt);
    return g;
  }
  if (!causal_lm::cache_holds(cache, "T_prompt", t_prompt, "granite decoder")) return g;
  const int64_t d = hp.dec_hidden;
  g.t_prompt = t_prompt;
  g.n_audio = n_audio;
  g.n_prefix = n_prefix;
  g.n_suffix = n_suffix;
  g.input_ids = input(ctx, GGML_TYPE_I32, {t_prompt}, "dec.input_ids");
  // As wide as a token embedding, which the joins along the row dimension below require.
  g.audio_features = input(ctx, GGML_TYPE_F32, {d, n_audio}, "dec.audio_features");
  g.positions = input(ctx, GGML_TYPE_I32, {t_prompt}, "dec.positions");
  g.attn_mask = input(ctx, GGML_TYPE_F16, {t_prompt, t_prompt}, "dec.attn_mask");
  ggml_cgraph* graph = causal_lm::new_graph(ctx, kPrefillNodes, "granite decoder");
  if (graph == nullptr) return g;
  // Embeds all ids, placeholders included; the placeholder rows are left out by the two views that
  // follow.
  ggml_tensor* e = g.token_emb = tap(ggml_get_rows(ctx, w.token_embd, g.input_ids), "dec.token_emb");
  ggml_tensor* x = g.audio_features;
  if (n_prefix > 0) x = ggml_concat(ctx, ggml_view_2d(ctx, e, d, n_prefix, e->nb[1], 0), x, 1);
  if (n_suffix > 0) {
    // Byte offset of the first row after the audio. With a prefix of 10 and 30 audio rows it is
    // row 40.
    const size_t from = static_cast<size_t>(n_prefix + n_audio) * e->nb[1];
    x = ggml_concat(ctx, x, ggml_view_2d(ctx, e, d, n_suffix, e->nb[1], from), 1);
  }
  // The copy gives the spliced rows a tensor of their own even when prefix and suffix are both
  // empty and x is still the input itself.
  x = g.audio_injected = tap(ggml_cont(ctx, x), "dec.audio_injected");
  // Scaling after the splice multiplies audio and text rows alike; the batched prefill keeps the
  // same order.
  x = ggml_scale(ctx, x, hp.dec_embedding_multiplier);
  const GraniteDecoderParams p = decoder_params(hp);
  const int32_t n_layers = hp.dec_n_layers;
  char name[64];
  for (int32_t l = 0; l < n_layers; ++l) {
    x = block_prefill(ctx, graph, x, w.dec_layers[static_cast<size_t>(l)], p, cache, l, t_prompt, g.attn_mask,
                      g.positions, flash, last_only && l == n_layers - 1);
    if (x == nullptr) {
      engine_log(ORLAY_LOG_ERROR, "granite decoder: layer %d failed", l);
      return g;
    }
    std::snprintf(name, sizeof name, "dec.block.%d.out", l);
    // The first match wins. Eight layers tap 0, 4 and 7; with two layers, layer 1 counts as the
    // middle one and block_last_out stays null, as the loop over the taps below allows for.
    if (l == 0) {
      g.block0_out = tap(x, name);
    } else if (l == n_layers / 2) {
      g.block_mid_out = tap(x, name);
    } else if (l == n_layers - 1) {
      g.block_last_out = tap(x, name);
    }
  }
  ggml_tensor* h = nullptr;
  head(ctx, w, hp, x, &h);
  g.out_before_head = tap(h, "dec.out_before_head");
  // With last_only the final layer has already reduced h to one row. Otherwise the view picks it:
  // row 47 of a 48-token prompt. The 1-D reshape below fits only a single row.
  ggml_tensor* last =
      last_only ? h : ggml_view_2d(ctx, h, d, 1, h->nb[1], static_cast<size_t>(t_prompt - 1) * h->nb[1]);
  g.logits = tap(ggml_reshape_1d(ctx, logits_of(ctx, w, hp, last), hp.dec_vocab_size), "dec.logits_raw");
  // Marked as an output so the allocator does not reuse its memory before the caller reads it.
  ggml_set_output(g.logits);
  ggml_build_forward_expand(graph, g.logits);
  // Keeps the tapped tensors in the graph. With neither prefix nor suffix the logits do not depend
  // on token_emb, so it would otherwise be left out, and input_ids with it.
  for (ggml_tensor* t : {g.token_emb, g.audio_injected, g.block0_out, g.block_mid_out, g.block_last_out,
                         g.out_before_head}) {
    if (t != nullptr) ggml_build_forward_expand(graph, t);
  }
  g.graph = graph;
  return g;
}

// Graph for one token over a fixed window of max_n_kv cache rows. Position, cache row and mask are
// inputs, so one graph can serve successive steps with only the input values changed.
GraniteStepGraph build_step(ggml_context* ctx, const GraniteWeights& w, const GraniteHparams& hp,
                            const KvCache& cache, int32_t max_n_kv, bool flash) {
  GraniteStepGraph g;
  if (ctx == nullptr || max_n_kv <= 0) {
    engine_log(ORLAY_LOG_ERROR, "granite step: invalid arg (max_n_kv=%d)", max_n_kv);
    return g;
  }
  if (!causal_lm::cache_holds(cache, "max_n_kv", max_n_kv, "granite step")) return g;
  g.max_n_kv = max_n_kv;
  g.input_id = input(ctx, GGML_TYPE_I32, {1}, "step.input_id");
  g.position = input(ctx, GGML_TYPE_I32, {1}, "step.position");
  g.kv_idx = input(ctx, GGML_TYPE_I64, {1}, "step.kv_idx");
  // One mask row for the one query token, with an entry for each cache row in the window, filled
  // or not.
  g.mask = input(ctx, GGML_TYPE_F16, {max_n_kv, 1}, "step.mask");
  ggml_cgraph* graph = causal_lm::new_graph(ctx, kStepNodes, "granite step");
  if (graph == nullptr) return g;
  ggml_tensor* x = ggml_scale(ctx, ggml_get_rows(ctx, w.token_embd, g.input_id), hp.dec_embedding_multiplier);
  const GraniteDecoderParams p = decoder_params(hp);
  for (int32_t l = 0; l < hp.dec_n_layers; ++l) {
    x = block_step(ctx, graph, x, w.dec_layers[static_cast<size_t>(l)], p, cache, l, max_n_kv, g.mask, g.position,
                   g.kv_idx, flash);
    if (x == nullptr) {
      engine_log(ORLAY_LOG_ERROR, "granite step: layer %d failed", l);
      return g;
    }
  }
  g.logits = ggml_reshape_1d(ctx, logits_of(ctx, w, hp, head(ctx, w, hp, x)), hp.dec_vocab_size);
  ggml_set_name(g.logits, "step.logits");
  // Picking the best token inside the graph lets a greedy caller read back one integer and not a
  // whole vocabulary of scores. The logits are marked as an output as well, for callers that need
  // them.
  g.argmax = ggml_argmax(ctx, g.logits);
  ggml_set_name(g.argmax, "step.argmax");
  ggml_set_output(g.argmax);
  ggml_set_output(g.logits);
  ggml_build_forward_expand(graph, g.argmax);
  g.graph = graph;
  return g;
}

// Prefill of n_batch prompts, each padded to t_max tokens. The cache needs exactly one slot per
// utterance and at least t_max rows; anything else is refused before an input is made.
GranitePrefillBatchedGraph build_prefill_batched(ggml_context* ctx, const GraniteWeights& w, const GraniteHparams& hp,
                                                 const KvCache& cache, int32_t t_max, int32_t n_audio_max,
                                                 int32_t n_batch, bool flash) {
  GranitePrefillBatchedGraph g;
  if (ctx == nullptr || t_max <= 0 || n_audio_max <= 0 || n_batch <= 0 || !flash || !cache_ready(cache) ||
      cache.n_seq != n_batch || cache.n_ctx < t_max) {
    engine_log(ORLAY_LOG_ERROR, "granite prefill(batched): invalid arg");
    return g;
  }
  const int64_t d = hp.dec_hidden;
  const int64_t all = int64_t{t_max} * n_batch;
  g.t = t_max;
  g.ids = input(ctx, GGML_TYPE_I32, {t_max, n_batch}, "prefill.input_ids");
  // Has a row for every position of every prompt, not just for the audio, so clips with different
  // audio lengths fit one shape. Three prompts padded to 48 give 144 rows.
  g.audio = input(ctx, GGML_TYPE_F32, {d, all}, "prefill.audio_rows");
  g.text_sel = input(ctx, GGML_TYPE_F32, {1, all}, "prefill.text_mask");
  // One set of positions and one square mask serve all utterances. Their cache rows and last
  // positions differ, so kv_idx and last_idx have an entry for each utterance.
  g.positions = input(ctx, GGML_TYPE_I32, {t_max}, "prefill.positions");
  g.mask = input(ctx, GGML_TYPE_F16, {t_max, t_max}, "prefill.mask");
  g.kv_idx = input(ctx, GGML_TYPE_I64, {t_max, n_batch}, "prefill.rows");
  g.last_idx = input(ctx, GGML_TYPE_I32, {1, n_batch}, "prefill.last_row");
  ggml_cgraph* graph = causal_lm::new_graph(ctx, kPrefillNodes, "granite prefill(batched)");
  if (graph == nullptr) return g;
  ggml_tensor* e = ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, g.ids, all));
  // Splices without views, as the audio spans differ per utterance. A selector of 1 with a zero
  // audio row keeps the token embedding; a selector of 0 leaves the audio row alone.
  ggml_tensor* x = ggml_add(ctx, ggml_mul(ctx, e, g.text_sel), g.audio);
  x = ggml_scale(ctx, ggml_reshape_3d(ctx, x, d, t_max, n_batch), hp.dec_embedding_multiplier);
  const GraniteDecoderParams p = decoder_params(hp);
  for (int32_t l = 0; l < hp.dec_n_layers; ++l) {
    x = block_prefill_batched(ctx, graph, x, w.dec_layers[static_cast<size_t>(l)], p, cache, l, t_max, n_batch, g.mask,
                              g.positions, g.kv_idx, flash);
    if (x == nullptr) {
      engine_log(ORLAY_LOG_ERROR, "granite prefill(batched): layer %d failed", l);
      return g;
    }
  }
  // Takes each utterance's own last prompt row, before any scoring: prompts of 48 and 40 tokens
  // end at rows 47 and 39. The head then works on n_batch rows and not on t_max times as many.
  x = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, g.last_idx), d, n_batch);
  g.logits = ggml_reshape_2d(ctx, logits_of(ctx, w, hp, head(ctx, w, hp, x)), hp.dec_vocab_size, n_batch);
  ggml_set_name(g.logits, "prefill.logits");
  g.argmax = ggml_argmax(ctx, g.logits);
  ggml_set_name(g.argmax, "prefill.argmax");
  // Only the argmax, one id per utterance, is kept for reading. The logits are not marked, so
  // their memory may be reused during the run.
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(graph, g.argmax);
  g.graph = graph;
  return g;
}

// One step for the whole batch, with one token per utterance. The width stays n_batch for the life
// of the graph, so a slot that has nothing more to say still takes part. The window may be smaller
// than the cache but not larger.
GraniteStepBatchedGraph build_step_batched(ggml_context* ctx, const GraniteWeights& w, const GraniteHparams& hp,
                                           const KvCache& cache, int32_t max_n_kv, int32_t n_batch, bool flash) {
  GraniteStepBatchedGraph g;
  if (ctx == nullptr || max_n_kv <= 0 || n_batch <= 0 || !flash || !cache_ready(cache) || cache.n_seq != n_batch ||
      cache.n_ctx < max_n_kv) {
    engine_log(ORLAY_LOG_ERROR, "granite step(batched): invalid arg");
    return g;
  }
  g.ids = input(ctx, GGML_TYPE_I32, {n_batch}, "step.ids");
  g.positions = input(ctx, GGML_TYPE_I32, {n_batch}, "step.positions");
  g.kv_idx = input(ctx, GGML_TYPE_I64, {1, n_batch}, "step.rows");
  // Each utterance has its own mask here, unlike in the prefill, because prompts of different
  // lengths leave different cache rows to be seen.
  g.mask = input(ctx, GGML_TYPE_F16, {max_n_kv, 1, 1, n_batch}, "step.mask");
  ggml_cgraph* graph = causal_lm::new_graph(ctx, kStepNodes, "granite step(batched)");
  if (graph == nullptr) return g;
  ggml_tensor* x = ggml_scale(ctx, ggml_get_rows(ctx, w.token_embd, g.ids), hp.dec_embedding_multiplier);
  const GraniteDecoderParams p = decoder_params(hp);
  for (int32_t l = 0; l < hp.dec_n_layers; ++l) {
    x = block_step_batched(ctx, graph, x, w.dec_layers[static_cast<size_t>(l)], p, cache, l, max_n_kv, n_batch,
                           g.mask, g.positions, g.kv_idx, flash);
    // A failed layer returns g with its inputs set but no graph, which is what the caller tests.
    if (x == nullptr) {
      engine_log(ORLAY_LOG_ERROR, "granite step(batched): layer %d failed", l);
      return g;
    }
  }
  g.logits = ggml_reshape_2d(ctx, logits_of(ctx, w, hp, head(ctx, w, hp, x)), hp.dec_vocab_size, n_batch);
  ggml_set_name(g.logits, "step.logits");
  g.argmax = ggml_argmax(ctx, g.logits);
  ggml_set_name(g.argmax, "step.argmax");
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(graph, g.argmax);
  g.graph = graph;
  return g;
}

}  // namespace orlay::granite
