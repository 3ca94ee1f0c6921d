// The encoder graph (conformer stack and projector) and the decoder graphs
// over the shared causal-LM layers: the audio rows take the placeholders'
// places by concatenation in the single prefill and by a text selector in the
// batched one; the embedding is also the head.
#include <string>

#include "arch/canary_qwen/canary_qwen.h"
#include "arch/cohere/cohere_graph.h"
#include "conformer/conv_ops.h"
#include "core/log.h"
#include "dump/dump.h"
#include "session/session_graph.h"

namespace orlay::canary_qwen {
namespace {

constexpr size_t kBigNodes = 16384;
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

const CausalLmLayerWeights& layer(const Weights& w, int32_t l) { return w.dec_layers[static_cast<size_t>(l)].w; }

}  // namespace

void rel_pos_table(std::vector<float>& table, std::vector<float>& inv_freq, int32_t d, int32_t t) {
  cohere::relative_positions(d, t, inv_freq, table);
}

EncoderGraph build_encoder(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_mel_frames,
                           int32_t attn_type, bool flash, const char* backend_name) {
  EncoderGraph r;
  conformer::ConformerConvOptions conv;
  conv.direct_pointwise = conformer::use_direct_pointwise_conv(backend_name) ? 1 : 0;
  const bool direct_dw = conformer::env_tristate("ORLAY_CONV_DIRECT_DW", "ORLAY_CONV_NO_DIRECT_DW", true);
  conv.direct_depthwise = direct_dw ? 1 : 0;
  conv.pre_encode_direct_depthwise = direct_dw ? 1 : 0;
  if (ctx == nullptr || n_mel_frames <= 0) {
    engine_log(ORLAY_LOG_ERROR, "canary_qwen encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx),
               n_mel_frames);
    return r;
  }
  if (hp.enc_subsampling_factor != kSubsampling || hp.num_mels != kNumMels) {
    engine_log(ORLAY_LOG_ERROR, "canary_qwen encoder: unsupported geometry subsampling_factor=%d num_mels=%d",
               hp.enc_subsampling_factor, hp.num_mels);
    return r;
  }
  r.mel_in = input(ctx, GGML_TYPE_F32, {n_mel_frames, kNumMels}, "mel.in");
  ggml_tensor* mel = ggml_reshape_4d(ctx, r.mel_in, n_mel_frames, kNumMels, 1, 1);
  ggml_tensor* x = conformer::pre_encode(ctx, w.pre, mel, conv, "enc.pre_encode", kWho, nullptr);
  if (x == nullptr) return EncoderGraph{};
  r.pre_encode_out = tap(x, "enc.pre_encode.out");
  const int64_t t = x->ne[1];
  const auto n_layers = static_cast<int32_t>(w.enc_layers.size());
  if (n_layers > 0) {
    r.pos_emb_in = input(ctx, GGML_TYPE_F32, {hp.enc_d_model, 2 * t - 1}, "pos_emb.in");
    conformer::ConformerBlockOptions opt;
    opt.d_model = hp.enc_d_model;
    opt.n_heads = hp.enc_n_heads;
    opt.conv_kernel = hp.enc_conv_kernel;
    opt.flash_kv_type = attn_type;
    opt.flash = flash ? 1 : 0;
    opt.conv = conv;
    const int32_t mid = n_layers / 2;
    for (int32_t i = 0; i < n_layers; ++i) {
      x = conformer::block(ctx, x, r.pos_emb_in, w.enc_layers[static_cast<size_t>(i)].to_block_weights(), opt,
                           nullptr);
      if (x == nullptr) return EncoderGraph{};
      const std::string name = "enc.block." + std::to_string(i) + ".out";
      if (i == 0) r.block0_out = tap(x, name);
      if (i >= 1 && i == mid) r.mid_out = tap(x, name);
      if (i >= 1 && i == n_layers - 1) r.last_out = tap(x, name);
    }
  }
  r.enc_final = tap(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.final");
  r.output = r.proj_out = tap(ggml_add(ctx, ggml_mul_mat(ctx, w.proj_w, x), w.proj_b), "perception.proj.out");
  ggml_set_output(r.output);
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, stack_capacity(kBigNodes, 160, n_layers, 1024), false);
  if (graph == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "canary_qwen encoder: ggml_new_graph_custom failed");
    return EncoderGraph{};
  }
  ggml_build_forward_expand(graph, r.output);
  ggml_build_forward_expand(graph, r.enc_final);
  r.graph = graph;
  return r;
}

PrefillGraph build_decoder(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache,
                           int32_t t_prompt, int32_t t_audio, int32_t prefix_len, int32_t suffix_len, bool flash,
                           bool last_only) {
  PrefillGraph g;
  if (ctx == nullptr || t_prompt <= 0 || t_audio < 0) {
    engine_log(ORLAY_LOG_ERROR, "canary_qwen decoder: invalid arg (T_prompt=%d, T_audio=%d)", t_prompt, t_audio);
    return g;
  }
  if (prefix_len < 0 || suffix_len < 0 || int64_t{prefix_len} + t_audio + suffix_len != t_prompt) {
    engine_log(ORLAY_LOG_ERROR, "canary_qwen decoder: prefix_len(%d) + T_audio(%d) + suffix_len(%d) != T_prompt(%d)",
               prefix_len, t_audio, suffix_len, t_prompt);
    return g;
  }
  if (cache.k == nullptr || cache.v == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "canary_qwen decoder: kv_cache not initialized");
    return g;
  }
  if (cache.n_ctx < t_prompt) {
    engine_log(ORLAY_LOG_ERROR, "canary_qwen decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", t_prompt, cache.n_ctx);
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
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kBigNodes, false);
  if (graph == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "canary_qwen decoder: ggml_new_graph_custom failed");
    return g;
  }
  ggml_tensor* e = ggml_get_rows(ctx, w.token_embd, g.input_ids);
  ggml_tensor* x = e;
  if (t_audio > 0) {
    x = g.audio_in;
    if (prefix_len > 0) x = ggml_concat(ctx, columns(ctx, e, 0, prefix_len), x, 1);
    if (suffix_len > 0) x = ggml_concat(ctx, x, columns(ctx, e, prefix_len + t_audio, suffix_len), 1);
  }
  g.audio_injected = tap(x, "dec.audio_injected");
  const CausalLmHparams params = layer_params(hp);
  const int32_t n_layers = hp.dec_n_layers;
  for (int32_t l = 0; l < n_layers; ++l) {
    CausalLmPrefillOptions o;
    o.use_flash = flash ? 1 : 0;
    o.last_row_only = last_only && l == n_layers - 1 ? 1 : 0;
    x = causal_lm::block_prefill(ctx, graph, x, layer(w, l), params, cache, l, t_prompt, g.attn_mask, g.positions, o);
    if (x == nullptr) {
      engine_log(ORLAY_LOG_ERROR, "canary_qwen decoder: layer %d failed", l);
      return PrefillGraph{};
    }
    const std::string name = "dec.block." + std::to_string(l) + ".out";
    if (l == 0) {
      g.block0_out = tap(x, name);
    } else if (l == n_layers / 2) {
      g.mid_out = tap(x, name);
    } else if (l == n_layers - 1) {
      g.last_out = tap(x, name);
    }
  }
  x = g.out_before_head = tap(output_norm(ctx, w, hp, x), "dec.out_before_head");
  if (!last_only) x = columns(ctx, x, x->ne[1] - 1, 1);
  g.logits = tap(ggml_reshape_1d(ctx, ggml_mul_mat(ctx, w.token_embd, x), hp.dec_vocab), "dec.logits_raw.gen0");
  ggml_set_output(g.logits);
  ggml_build_forward_expand(graph, g.logits);
  for (ggml_tensor* k : {g.audio_injected, g.block0_out, g.mid_out, g.last_out, g.out_before_head}) {
    if (k != nullptr) ggml_build_forward_expand(graph, k);
  }
  g.graph = graph;
  return g;
}

StepGraph build_step(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache, int32_t max_n_kv,
                     bool flash) {
  StepGraph g;
  if (ctx == nullptr || max_n_kv <= 0) {
    engine_log(ORLAY_LOG_ERROR, "canary_qwen step: invalid arg (max_n_kv=%d)", max_n_kv);
    return g;
  }
  if (cache.k == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "canary_qwen step: kv_cache not initialized");
    return g;
  }
  if (cache.n_ctx < max_n_kv) {
    engine_log(ORLAY_LOG_ERROR, "canary_qwen step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, cache.n_ctx);
    return g;
  }
  g.max_n_kv = max_n_kv;
  g.input_id = input(ctx, GGML_TYPE_I32, {1}, "step.input_id");
  g.position = input(ctx, GGML_TYPE_I32, {1}, "step.position");
  g.kv_idx = input(ctx, GGML_TYPE_I64, {1}, "step.kv_idx");
  g.mask = input(ctx, GGML_TYPE_F16, {max_n_kv, 1}, "step.mask");
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kStepNodes, false);
  if (graph == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "canary_qwen step: ggml_new_graph_custom failed");
    return g;
  }
  ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, g.input_id);
  const CausalLmHparams params = layer_params(hp);
  for (int32_t l = 0; l < hp.dec_n_layers; ++l) {
    x = causal_lm::block_step(ctx, graph, x, layer(w, l), params, cache, l, max_n_kv, g.mask, g.position, g.kv_idx,
                              flash);
    if (x == nullptr) return StepGraph{};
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
    engine_log(ORLAY_LOG_ERROR, "canary_qwen prefill(batched): invalid arg");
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
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kBigNodes, false);
  if (graph == nullptr) return g;
  ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, g.ids, all));
  x = ggml_reshape_3d(ctx, ggml_add(ctx, ggml_mul(ctx, x, g.text_sel), g.audio), h, t, b);
  const CausalLmHparams params = layer_params(hp);
  for (int32_t l = 0; l < hp.dec_n_layers; ++l) {
    x = causal_lm::block_prefill_batched(ctx, graph, x, layer(w, l), params, cache, l, t, b, g.mask, g.positions,
                                         g.kv_idx, flash);
    if (x == nullptr) return BatchPrefillGraph{};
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
                                  int32_t max_n_kv, int32_t b, bool flash) {
  BatchStepGraph g;
  if (ctx == nullptr || max_n_kv <= 0 || b <= 0 || !flash || cache.k == nullptr || cache.n_seq != b ||
      cache.n_ctx < max_n_kv) {
    engine_log(ORLAY_LOG_ERROR, "canary_qwen step(batched): invalid arg");
    return g;
  }
  g.max_n_kv = max_n_kv;
  g.b = b;
  g.ids = input(ctx, GGML_TYPE_I32, {b}, nullptr);
  g.positions = input(ctx, GGML_TYPE_I32, {b}, nullptr);
  g.kv_idx = input(ctx, GGML_TYPE_I64, {1, b}, nullptr);
  g.mask = input(ctx, GGML_TYPE_F16, {max_n_kv, 1, 1, b}, nullptr);
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kStepNodes, false);
  if (graph == nullptr) return g;
  ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, g.ids);
  const CausalLmHparams params = layer_params(hp);
  for (int32_t l = 0; l < hp.dec_n_layers; ++l) {
    x = causal_lm::block_step_batched(ctx, graph, x, layer(w, l), params, cache, l, max_n_kv, b, g.mask, g.positions,
                                      g.kv_idx, flash);
    if (x == nullptr) return BatchStepGraph{};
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

}  // namespace orlay::canary_qwen
