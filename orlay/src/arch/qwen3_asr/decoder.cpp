// The decoder graphs: the shared causal-LM layers with the audio spliced
// into the prompt and the tied head.
#include "arch/qwen3_asr/qwen3_asr.h"
#include "causal_lm/graph_inputs.h"
#include "core/log.h"
#include "dump/dump.h"

namespace orlay::qwen3_asr {
namespace {

using causal_lm::input;

}  // namespace

// Builds the decoder's prefill and step graphs, single and batched. build_decoder lays out the
// single prefill itself: it embeds the prompt ids, replaces the audio span with the encoder
// output, runs the shared layers against the cache and projects one row to logits. The other three
// hand a spliced view of the weights to shared builders, the batched two after checking sizes and
// cache first. build_decoder assigns g.graph last, so callers must test it before use. Slot and
// row counts must match the cache that was prepared.
PrefillGraph build_decoder(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& kv, int32_t t_prompt,
                           int32_t t_enc, int32_t prefix_len, int32_t suffix_len, bool use_flash, bool last_row_only,
                           int32_t slot, int32_t n_slots) {
  PrefillGraph g;
  if (ctx == nullptr || t_prompt <= 0 || t_enc <= 0) {
    engine_log(ORLAY_LOG_ERROR, "qwen3_asr decoder: invalid arg (T_prompt=%d, T_enc=%d)", t_prompt, t_enc);
    return g;
  }
  // The three parts must fill the prompt exactly: prefix 14, audio 26 and suffix 6 need t_prompt
  // 46. The sum is taken in 64 bits so that large values can't wrap into a false match.
  if (prefix_len < 0 || suffix_len < 0 ||
      static_cast<int64_t>(prefix_len) + t_enc + suffix_len != static_cast<int64_t>(t_prompt)) {
    engine_log(ORLAY_LOG_ERROR, "qwen3_asr decoder: prefix_len(%d) + T_enc(%d) + suffix_len(%d) != T_prompt(%d)",
               prefix_len, t_enc, suffix_len, t_prompt);
    return g;
  }
  if (!causal_lm::cache_holds(kv, "T_prompt", t_prompt, "qwen3_asr decoder")) return g;
  const int64_t h = hp.dec_hidden_size;
  g.t_prompt = t_prompt;
  g.t_enc = t_enc;
  g.prefix_len = prefix_len;
  g.suffix_len = suffix_len;
  g.input_ids = input(ctx, GGML_TYPE_I32, {t_prompt}, "dec.input_ids");
  g.enc_out = input(ctx, GGML_TYPE_F32, {hp.enc_output_dim, t_enc}, "dec.enc_out");
  g.positions = input(ctx, GGML_TYPE_I32, {t_prompt}, "dec.positions");
  g.attn_mask = input(ctx, GGML_TYPE_F16, {t_prompt, t_prompt}, "dec.attn_mask");
  ggml_cgraph* graph = causal_lm::new_graph(ctx, kGraphNodes, "qwen3_asr decoder");
  if (graph == nullptr) return g;

  // Ids in the audio span are looked up too, but their rows are never used, since the views below
  // step over them.
  ggml_tensor* emb = g.token_emb = tap(ggml_get_rows(ctx, w.token_embd, g.input_ids), "dec.token_emb");
  ggml_tensor* x = nullptr;
  const auto join = [&](ggml_tensor* part) { x = x == nullptr ? part : ggml_concat(ctx, x, part, 1); };
  if (prefix_len > 0) join(ggml_cont(ctx, ggml_view_2d(ctx, emb, h, prefix_len, emb->nb[1], 0)));
  join(g.enc_out);
  if (suffix_len > 0) {
    // The suffix starts behind the prefix and the audio span: with 14 and 26 tokens there, the
    // view begins at row 40.
    join(ggml_cont(ctx, ggml_view_2d(ctx, emb, h, suffix_len, emb->nb[1],
                                     static_cast<size_t>(prefix_len + t_enc) * emb->nb[1])));
  }
  // With no text on either side, nothing was concatenated and x is still the enc_out input itself.
  // The copy gives the layers a tensor of their own.
  if (prefix_len == 0 && suffix_len == 0) x = ggml_cont(ctx, x);
  x = g.audio_injected = tap(x, "dec.audio_injected");

  const int32_t n_layers = hp.dec_n_layers;
  CausalLmPrefillOptions o;
  o.use_flash = use_flash ? 1 : 0;
  o.last_row_only = last_row_only ? 1 : 0;
  o.slot = slot;
  o.n_slots = n_slots;
  x = causal_lm::prefill_layers(ctx, graph, x, causal_lm::layer_stack(w, hp), kv, t_prompt, g.attn_mask, g.positions, o,
                                "qwen3_asr decoder", [&](int32_t l, ggml_tensor* out) {
                                  if (l == 0) g.block0_out = tap(out, "dec.block.0.out");
                                  // A decoder with a single layer meets both conditions, so both
                                  // taps are then set from the same output.
                                  if (l == n_layers - 1) {
                                    const std::string name = "dec.block." + std::to_string(l) + ".out";
                                    g.block_last_out = tap(out, name.c_str());
                                  }
                                });
  if (x == nullptr) return g;
  x = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_norm_eps), w.output_norm);
  x = g.out_before_head = tap(x, "dec.out_before_head");
  // Without last_row_only the layers return all prompt rows. Only the last one predicts the next
  // token, and the one-dimensional reshape of the logits below needs exactly one row.
  if (!last_row_only) {
    x = ggml_cont(ctx, ggml_view_2d(ctx, x, h, 1, x->nb[1], static_cast<size_t>(t_prompt - 1) * x->nb[1]));
  }
  ggml_tensor* logits = ggml_reshape_1d(ctx, ggml_mul_mat(ctx, w.token_embd, x), hp.dec_vocab_size);
  g.logits_raw = tap(logits, "dec.logits_raw");
  ggml_set_output(logits);
  ggml_build_forward_expand(graph, logits);
  // Adds the tapped tensors to the graph explicitly. The null test covers block taps that were
  // never set.
  for (ggml_tensor* t : {g.token_emb, g.audio_injected, g.block0_out, g.block_last_out, g.out_before_head}) {
    if (t != nullptr) ggml_build_forward_expand(graph, t);
  }
  g.logits = logits;
  g.graph = graph;
  return g;
}

// Makes no checks of its own; the arguments go to the shared builder as they are.
StepGraph build_step(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& kv, int32_t n_kv,
                     bool use_flash) {
  return causal_lm::build_spliced_step(ctx, causal_lm::spliced_view(kWho, w, hp), kv, n_kv, use_flash);
}

// Each refusal is logged and returns an empty struct, which prefill_batch detects by its null
// graph. A prompt as long as the cache is accepted, since the bound is inclusive.
PrefillBatchedGraph build_prefill_batched(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& kv,
                                          int32_t t_prompt_max, int32_t t_enc_max, int32_t n_batch, bool use_flash) {
  if (ctx == nullptr || t_prompt_max <= 0 || t_enc_max <= 0 || n_batch <= 0) {
    engine_log(ORLAY_LOG_ERROR, "qwen3_asr prefill(batched): invalid arg (T_prompt_max=%d, T_enc_max=%d, n_batch=%d)",
               t_prompt_max, t_enc_max, n_batch);
    return {};
  }
  // The row count must match exactly, because row b of the batch writes to sequence b of the
  // cache.
  if (kv.k == nullptr || kv.v == nullptr || kv.n_seq != n_batch) {
    engine_log(ORLAY_LOG_ERROR, "qwen3_asr prefill(batched): kv_cache mismatch");
    return {};
  }
  if (!use_flash) {
    engine_log(ORLAY_LOG_ERROR, "qwen3_asr prefill(batched): requires use_flash");
    return {};
  }
  if (t_prompt_max > kv.n_ctx) {
    engine_log(ORLAY_LOG_ERROR, "qwen3_asr prefill(batched): T_prompt_max=%d > n_ctx=%d", t_prompt_max, kv.n_ctx);
    return {};
  }
  // The literal true is the flash setting, which the check above has already required.
  return causal_lm::build_spliced_prefill_batched(ctx, causal_lm::spliced_view(kWho, w, hp), kv, t_prompt_max,
                                                  t_enc_max, n_batch, true);
}

// Applies the same rules as the batched prefill, with the cache window n_kv in place of the prompt
// length. The graph is built once for the widest window and then serves every step.
StepBatchedGraph build_step_batched(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& kv,
                                    int32_t n_kv, int32_t n_batch, bool use_flash) {
  if (ctx == nullptr || n_kv <= 0 || n_batch <= 0) {
    engine_log(ORLAY_LOG_ERROR, "qwen3_asr step(batched): invalid arg (max_n_kv=%d, n_batch=%d)", n_kv, n_batch);
    return {};
  }
  if (kv.k == nullptr || kv.v == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "qwen3_asr step(batched): kv_cache not initialized");
    return {};
  }
  if (kv.n_seq != n_batch) {
    engine_log(ORLAY_LOG_ERROR, "qwen3_asr step(batched): kv_cache.n_batch=%d != %d", kv.n_seq, n_batch);
    return {};
  }
  // The window may equal the cache length but not exceed it, or the step would view positions the
  // cache doesn't have.
  if (n_kv > kv.n_ctx) {
    engine_log(ORLAY_LOG_ERROR, "qwen3_asr step(batched): max_n_kv=%d exceeds n_ctx=%d", n_kv, kv.n_ctx);
    return {};
  }
  if (!use_flash) {
    engine_log(ORLAY_LOG_ERROR, "qwen3_asr step(batched): requires use_flash");
    return {};
  }
  return causal_lm::build_spliced_step_batched(ctx, causal_lm::spliced_view(kWho, w, hp), kv, n_kv, n_batch, true);
}

}  // namespace orlay::qwen3_asr
