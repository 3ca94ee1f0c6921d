// Canary's encoder graph on the conformer blocks, and the view through which
// cohere's decoder builders read a canary decoder.
#include <cstdio>

#include "arch/canary/canary_session.h"
#include "conformer/conv_ops.h"
#include "core/log.h"
#include "dump/dump.h"
#include "session/session_graph.h"

namespace orlay::canary {

namespace {

constexpr int kEncoderNodes = 16384;

ggml_tensor* tap(ggml_tensor* t, const char* name) {
  ggml_set_name(t, name);
  dump_keep_tensor(t);
  return t;
}

}  // namespace

EncoderGraph build_encoder_graph(ggml_context* ctx, const CanaryModel& model, int32_t n_mel_frames,
                                 int32_t flash_kv_type, bool flash, const char* backend_name) {
  EncoderGraph r;
  const CanaryHparams& hp = model.hparams;
  const CanaryWeights& w = model.weights;
  conformer::ConformerConvOptions conv;
  conv.direct_pointwise = conformer::use_direct_pointwise_conv(backend_name) ? 1 : 0;
  const bool direct_dw = conformer::env_tristate("ORLAY_CONV_DIRECT_DW", "ORLAY_CONV_NO_DIRECT_DW", true);
  conv.direct_depthwise = direct_dw ? 1 : 0;
  conv.pre_encode_direct_depthwise = direct_dw ? 1 : 0;
  if (ctx == nullptr || n_mel_frames < 1) {
    engine_log(ORLAY_LOG_ERROR, "canary encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx),
               n_mel_frames);
    return r;
  }
  if (hp.subsampling_factor != kSubsamplingFactor || hp.num_mels != kNumMels) {
    engine_log(ORLAY_LOG_ERROR,
               "canary encoder: unsupported geometry subsampling_factor=%d num_mels=%d (only 8/128 implemented)",
               hp.subsampling_factor, hp.num_mels);
    return r;
  }
  r.mel_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_mel_frames, kNumMels);
  if (r.mel_in == nullptr) return r;
  ggml_set_name(r.mel_in, "mel.in");
  ggml_set_input(r.mel_in);
  dump_keep_tensor(r.mel_in);
  ggml_tensor* mel = ggml_reshape_4d(ctx, r.mel_in, n_mel_frames, kNumMels, 1, 1);
  ggml_tensor* x = conformer::pre_encode(ctx, w.pre, mel, conv, "enc.pre_encode", kWho, nullptr);
  if (x == nullptr) return r;
  r.pre_encode_out = tap(x, "enc.pre_encode.out");
  const int64_t t = x->ne[1];
  const int32_t n_layers = static_cast<int32_t>(w.enc_layers.size());
  if (n_layers > 0) {
    r.pos_emb_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_d_model, 2 * t - 1);
    ggml_set_name(r.pos_emb_in, "pos_emb.in");
    ggml_set_input(r.pos_emb_in);
    conformer::ConformerBlockOptions opt;
    opt.d_model = hp.enc_d_model;
    opt.n_heads = hp.enc_n_heads;
    opt.conv_kernel = hp.conv_kernel;
    opt.flash_kv_type = flash_kv_type;
    opt.flash = flash ? 1 : 0;
    opt.conv = conv;
    const int32_t mid = cohere::middle_tap_layer(n_layers);
    for (int32_t i = 0; i < n_layers; ++i) {
      x = conformer::block(ctx, x, r.pos_emb_in, w.enc_layers[static_cast<size_t>(i)].to_block_weights(), opt,
                           nullptr);
      if (x == nullptr) return EncoderGraph{};
      char name[64];
      std::snprintf(name, sizeof(name), "enc.block.%d.out", i);
      if (i == 0 || i == mid || i == n_layers - 1) tap(x, name);
      if (i == 0) r.block0_out = x;
      if (i == mid) r.mid_out = x;
      if (i == n_layers - 1) r.last_out = x;
    }
  }
  r.native_out = tap(x, "enc.native");
  if (hp.encoder_decoder_proj) x = ggml_add(ctx, ggml_mul_mat(ctx, w.enc_proj_w, x), w.enc_proj_b);
  r.output = tap(x, "enc.final");
  ggml_set_output(r.output);
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, stack_capacity(kEncoderNodes, 160, n_layers, 1024), false);
  if (graph == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "canary encoder: ggml_new_graph_custom failed");
    return EncoderGraph{};
  }
  ggml_build_forward_expand(graph, r.output);
  r.graph = graph;
  return r;
}

cohere::DecoderView decoder_view(const CanaryModel& m) {
  cohere::DecoderView d;
  const CanaryWeights& w = m.weights;
  d.layers = &w.dec_layers;
  d.token_embd = w.token_embd;
  d.pos_enc = w.pos_enc;
  d.embed_norm_w = w.embed_norm_w;
  d.embed_norm_b = w.embed_norm_b;
  d.final_norm_w = w.final_norm_w;
  d.final_norm_b = w.final_norm_b;
  d.head_w = w.head_w;
  d.head_bias = w.head_b;
  d.width = m.hparams.dec_d_model;
  d.n_heads = m.hparams.dec_n_heads;
  d.relu = m.hparams.activation == "relu";
  d.log_softmax = true;
  return d;
}

}  // namespace orlay::canary
