// The family's view of the shared decoder graphs (the audio rows take the
// placeholders' places; the embedding is the head) and its tap names.
#include "arch/funasr_nano/funasr_nano.h"

namespace orlay::funasr_nano {

// The index is not checked: layer must lie in 0 to dec_layers.size() - 1.
CausalLmLayerWeights layer_view(const Weights& w, int32_t layer) {
  return causal_lm::layer_view(w.dec_layers[static_cast<size_t>(layer)]);
}

CausalLmHparams layer_params(const Hparams& hp) {
  CausalLmHparams p;
  p.n_heads = hp.dec_n_heads;
  p.n_kv_heads = hp.dec_n_kv_heads;
  p.head_dim = hp.dec_head_dim;
  p.rope_n_ctx = hp.dec_max_pos;
  p.rms_eps = hp.rms_norm_eps;
  p.rope_theta = hp.rope_theta;
  return p;
}

namespace {

// Assembled afresh on each call by the four builders below, so single and batched graphs see the
// same weights, parameters and tap names. The loop counts by hp.dec_n_layers, so w.dec_layers must
// hold at least that many entries.
causal_lm::SplicedDecoder view(const Weights& w, const Hparams& hp) {
  causal_lm::SplicedDecoder d;
  d.who = kWho;
  d.token_embd = w.token_embd;
  d.output_norm = w.output_norm;
  for (int32_t l = 0; l < hp.dec_n_layers; ++l) d.layers.push_back(layer_view(w, l));
  d.params = layer_params(hp);
  d.hidden = hp.dec_hidden;
  d.vocab = hp.dec_vocab;
  d.token_emb_tap = "dec.token_emb";
  d.injected_tap = "dec.inputs_embeds.with_audio";
  d.logits_tap = "dec.logits_raw.prefill";
  return d;
}

}  // namespace

// Prefix and suffix lengths are fixed when the graph is built, so a graph fits one prompt layout.
// The batched form takes neither.
PrefillGraph build_decoder(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache,
                           int32_t t_prompt, int32_t t_audio, int32_t prefix_len, int32_t suffix_len, bool flash,
                           bool last_only) {
  return causal_lm::build_spliced_prefill(ctx, view(w, hp), cache, t_prompt, t_audio, prefix_len, suffix_len, flash,
                                          last_only);
}

StepGraph build_step(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache, int32_t n_kv,
                     bool flash) {
  return causal_lm::build_spliced_step(ctx, view(w, hp), cache, n_kv, flash);
}

// Here t and t_audio are the longest prompt and audio of the batch. The lengths of each row arrive
// later as input data, through set_spliced_batch_inputs in run_batch.
BatchPrefillGraph build_prefill_batched(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache,
                                        int32_t t, int32_t t_audio, int32_t b, bool flash) {
  return causal_lm::build_spliced_prefill_batched(ctx, view(w, hp), cache, t, t_audio, b, flash);
}

// b must be the same row count as in the prefill, since both work on the slots of one cache.
BatchStepGraph build_step_batched(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache,
                                  int32_t n_kv, int32_t b, bool flash) {
  return causal_lm::build_spliced_step_batched(ctx, view(w, hp), cache, n_kv, b, flash);
}

}  // namespace orlay::funasr_nano
