// The decoder graphs over the shared causal-LM layers: the audio rows take
// the placeholders' places (by concatenation in the single prefill, by a
// text selector in the batched one), and the embedding is the head.
#include <string>

#include "arch/funasr_nano/funasr_nano.h"
#include "core/log.h"
#include "dump/dump.h"

namespace orlay::funasr_nano {
namespace {

constexpr size_t kPrefillNodes = 16384;
constexpr size_t kStepNodes = 8192;

ggml_tensor* input(ggml_context* ctx, ggml_type type, std::initializer_list<int64_t> ne, const char* name) {
  const std::vector<int64_t> dims(ne);
  ggml_tensor* t = ggml_new_tensor(ctx, type, static_cast<int>(dims.size()), dims.data());
  if (name != nullptr) ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

ggml_tensor* tap(ggml_tensor* t, const std::string& name) {
  ggml_set_name(t, name.c_str());
  dump_keep_tensor(t);
  return t;
}

ggml_tensor* output_norm(ggml_context* ctx, const Weights& w, const Hparams& hp, ggml_tensor* x) {
  return ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.rms_norm_eps), w.output_norm);
}

// Columns [from, from + n) of x [H, T], contiguous.
ggml_tensor* columns(ggml_context* ctx, ggml_tensor* x, int64_t from, int64_t n) {
  return ggml_cont(ctx, ggml_view_2d(ctx, x, x->ne[0], n, x->nb[1], static_cast<size_t>(from) * x->nb[1]));
}

bool cache_ready(const KvCache& cache) { return cache.k != nullptr && cache.v != nullptr; }

}  // namespace

CausalLmLayerWeights layer_view(const Weights& w, int32_t layer) { return w.dec_layers[static_cast<size_t>(layer)].w; }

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

PrefillGraph build_decoder(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache,
                           int32_t t_prompt, int32_t t_audio, int32_t prefix_len, int32_t suffix_len, bool flash,
                           bool last_only) {
  PrefillGraph g;
  if (ctx == nullptr || t_prompt <= 0 || t_audio < 0) {
    engine_log(ORLAY_LOG_ERROR, "funasr_nano decoder: invalid arg (T_prompt=%d, T_audio=%d)", t_prompt, t_audio);
    return g;
  }
  if (prefix_len < 0 || suffix_len < 0 || int64_t{prefix_len} + t_audio + suffix_len != t_prompt) {
    engine_log(ORLAY_LOG_ERROR, "funasr_nano decoder: prefix_len(%d) + T_audio(%d) + suffix_len(%d) != T_prompt(%d)",
               prefix_len, t_audio, suffix_len, t_prompt);
    return g;
  }
  if (!cache_ready(cache)) {
    engine_log(ORLAY_LOG_ERROR, "funasr_nano decoder: kv_cache not initialized");
    return g;
  }
  if (cache.n_ctx < t_prompt) {
    engine_log(ORLAY_LOG_ERROR, "funasr_nano decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", t_prompt, cache.n_ctx);
    return g;
  }
  g.t_prompt = t_prompt;
  g.t_audio = t_audio;
  g.prefix_len = prefix_len;
  g.suffix_len = suffix_len;
  g.input_ids = input(ctx, GGML_TYPE_I32, {t_prompt}, "dec.input_ids");
  if (t_audio > 0) g.audio_in = input(ctx, GGML_TYPE_F32, {hp.dec_hidden, t_audio}, "dec.audio_in");
  g.positions = input(ctx, GGML_TYPE_I32, {t_prompt}, "dec.positions");
  g.attn_mask = input(ctx, GGML_TYPE_F16, {t_prompt, t_prompt}, "dec.attn_mask");
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kPrefillNodes, false);
  if (graph == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "funasr_nano decoder: ggml_new_graph_custom failed");
    return g;
  }
  ggml_tensor* e = g.token_emb = tap(ggml_get_rows(ctx, w.token_embd, g.input_ids), "dec.token_emb");
  ggml_tensor* x = e;
  if (t_audio > 0) {
    x = g.audio_in;
    if (prefix_len > 0) x = ggml_concat(ctx, columns(ctx, e, 0, prefix_len), x, 1);
    if (suffix_len > 0) x = ggml_concat(ctx, x, columns(ctx, e, prefix_len + t_audio, suffix_len), 1);
  } else {
    x = ggml_cont(ctx, e);
  }
  g.with_audio = tap(x, "dec.inputs_embeds.with_audio");
  const CausalLmHparams params = layer_params(hp);
  const int32_t n_layers = hp.dec_n_layers;
  for (int32_t l = 0; l < n_layers; ++l) {
    CausalLmPrefillOptions o;
    o.use_flash = flash ? 1 : 0;
    o.last_row_only = last_only && l == n_layers - 1 ? 1 : 0;
    x = causal_lm::block_prefill(ctx, graph, x, layer_view(w, l), params, cache, l, t_prompt, g.attn_mask,
                                 g.positions, o);
    if (x == nullptr) {
      engine_log(ORLAY_LOG_ERROR, "funasr_nano decoder: layer %d failed", l);
      return g;
    }
    if (l == 0) g.block0_out = tap(x, "dec.block.0.out");
    if (l == n_layers - 1 && l != 0) g.block_last_out = tap(x, "dec.block." + std::to_string(l) + ".out");
  }
  x = g.out_before_head = tap(output_norm(ctx, w, hp, x), "dec.out_before_head");
  if (!last_only) x = columns(ctx, x, x->ne[1] - 1, 1);
  g.logits = tap(ggml_reshape_1d(ctx, ggml_mul_mat(ctx, w.token_embd, x), hp.dec_vocab), "dec.logits_raw.prefill");
  ggml_set_output(g.logits);
  ggml_build_forward_expand(graph, g.logits);
  for (ggml_tensor* k : {g.token_emb, g.with_audio, g.block0_out, g.block_last_out, g.out_before_head}) {
    if (k != nullptr) ggml_build_forward_expand(graph, k);
  }
  g.graph = graph;
  return g;
}

StepGraph build_step(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache, int32_t n_kv,
                     bool flash) {
  StepGraph g;
  if (ctx == nullptr || n_kv <= 0) {
    engine_log(ORLAY_LOG_ERROR, "funasr_nano step: invalid arg (max_n_kv=%d)", n_kv);
    return g;
  }
  if (cache.k == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "funasr_nano step: kv_cache not initialized");
    return g;
  }
  if (n_kv > cache.n_ctx) {
    engine_log(ORLAY_LOG_ERROR, "funasr_nano step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", n_kv, cache.n_ctx);
    return g;
  }
  g.max_n_kv = n_kv;
  g.input_id = input(ctx, GGML_TYPE_I32, {1}, "step.input_id");
  g.position = input(ctx, GGML_TYPE_I32, {1}, "step.position");
  g.kv_idx = input(ctx, GGML_TYPE_I64, {1}, "step.kv_idx");
  g.mask = input(ctx, GGML_TYPE_F16, {n_kv, 1}, "step.mask");
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kStepNodes, false);
  if (graph == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "funasr_nano step: ggml_new_graph_custom failed");
    return g;
  }
  ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, g.input_id);
  const CausalLmHparams params = layer_params(hp);
  for (int32_t l = 0; l < hp.dec_n_layers; ++l) {
    x = causal_lm::block_step(ctx, graph, x, layer_view(w, l), params, cache, l, n_kv, g.mask, g.position, g.kv_idx,
                              flash);
    if (x == nullptr) {
      engine_log(ORLAY_LOG_ERROR, "funasr_nano step: layer %d failed", l);
      return g;
    }
  }
  g.logits = tap(ggml_reshape_1d(ctx, ggml_mul_mat(ctx, w.token_embd, output_norm(ctx, w, hp, x)), hp.dec_vocab),
                 "step.logits");
  g.argmax = ggml_argmax(ctx, g.logits);
  ggml_set_name(g.argmax, "step.argmax");
  ggml_set_output(g.argmax);
  ggml_set_output(g.logits);
  ggml_build_forward_expand(graph, g.argmax);
  ggml_build_forward_expand(graph, g.logits);
  g.graph = graph;
  return g;
}

BatchPrefillGraph build_prefill_batched(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache,
                                        int32_t t, int32_t t_audio, int32_t b, bool flash) {
  BatchPrefillGraph g;
  if (ctx == nullptr || t <= 0 || t_audio <= 0 || b <= 0 || !flash || cache.k == nullptr || cache.n_seq != b ||
      cache.n_ctx < t) {
    engine_log(ORLAY_LOG_ERROR, "funasr_nano prefill(batched): invalid arg");
    return g;
  }
  const int64_t h = hp.dec_hidden;
  const int64_t all = int64_t{t} * b;
  g.t = t;
  g.t_audio = t_audio;
  g.b = b;
  g.ids = input(ctx, GGML_TYPE_I32, {t, b}, nullptr);
  g.audio = input(ctx, GGML_TYPE_F32, {h, all}, nullptr);
  g.text_sel = input(ctx, GGML_TYPE_F32, {1, all}, nullptr);
  g.positions = input(ctx, GGML_TYPE_I32, {t}, nullptr);
  g.mask = input(ctx, GGML_TYPE_F16, {t, t}, nullptr);
  g.kv_idx = input(ctx, GGML_TYPE_I64, {t, b}, nullptr);
  g.last_idx = input(ctx, GGML_TYPE_I32, {1, b}, nullptr);
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kPrefillNodes, false);
  if (graph == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "funasr_nano prefill(batched): ggml_new_graph_custom failed");
    return g;
  }
  ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, g.ids, all));
  x = ggml_reshape_3d(ctx, ggml_add(ctx, ggml_mul(ctx, x, g.text_sel), g.audio), h, t, b);
  const CausalLmHparams params = layer_params(hp);
  for (int32_t l = 0; l < hp.dec_n_layers; ++l) {
    x = causal_lm::block_prefill_batched(ctx, graph, x, layer_view(w, l), params, cache, l, t, b, g.mask, g.positions,
                                         g.kv_idx, flash);
    if (x == nullptr) {
      engine_log(ORLAY_LOG_ERROR, "funasr_nano prefill(batched): layer %d failed", l);
      return g;
    }
  }
  x = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, g.last_idx), h, b);
  g.logits = ggml_reshape_2d(ctx, ggml_mul_mat(ctx, w.token_embd, output_norm(ctx, w, hp, x)), hp.dec_vocab, b);
  g.argmax = ggml_argmax(ctx, g.logits);
  ggml_set_output(g.logits);
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(graph, g.argmax);
  ggml_build_forward_expand(graph, g.logits);
  g.graph = graph;
  return g;
}

BatchStepGraph build_step_batched(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache,
                                  int32_t n_kv, int32_t b, bool flash) {
  BatchStepGraph g;
  if (ctx == nullptr || n_kv <= 0 || b <= 0 || !flash || cache.k == nullptr || cache.n_seq != b ||
      cache.n_ctx < n_kv) {
    engine_log(ORLAY_LOG_ERROR, "funasr_nano step(batched): invalid arg");
    return g;
  }
  g.max_n_kv = n_kv;
  g.b = b;
  g.ids = input(ctx, GGML_TYPE_I32, {b}, nullptr);
  g.positions = input(ctx, GGML_TYPE_I32, {b}, nullptr);
  g.kv_idx = input(ctx, GGML_TYPE_I64, {1, b}, nullptr);
  g.mask = input(ctx, GGML_TYPE_F16, {n_kv, 1, 1, b}, nullptr);
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kStepNodes, false);
  if (graph == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "funasr_nano step(batched): ggml_new_graph_custom failed");
    return g;
  }
  ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, g.ids);
  const CausalLmHparams params = layer_params(hp);
  for (int32_t l = 0; l < hp.dec_n_layers; ++l) {
    x = causal_lm::block_step_batched(ctx, graph, x, layer_view(w, l), params, cache, l, n_kv, b, g.mask,
                                      g.positions, g.kv_idx, flash);
    if (x == nullptr) {
      engine_log(ORLAY_LOG_ERROR, "funasr_nano step(batched): layer %d failed", l);
      return g;
    }
  }
  g.logits = ggml_reshape_2d(ctx, ggml_mul_mat(ctx, w.token_embd, output_norm(ctx, w, hp, x)), hp.dec_vocab, b);
  g.argmax = ggml_argmax(ctx, g.logits);
  ggml_set_output(g.logits);
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(graph, g.argmax);
  ggml_build_forward_expand(graph, g.logits);
  g.graph = graph;
  return g;
}

}  // namespace orlay::funasr_nano
