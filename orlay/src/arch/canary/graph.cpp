// Canary's encoder graph on the conformer blocks, and the view through which
// cohere's decoder builders read a canary decoder.
#include "arch/canary/canary_session.h"
#include "core/packed_product.h"
#include "dump/dump.h"

namespace orlay::canary {

// Builds the encoder graph by handing canary's weights and sizes to the shared encoder stack, then
// adds the optional projection and the two output taps. On failure it returns an empty
// EncoderGraph, so a caller sees null tensors. decoder_view is the decoder's counterpart: it
// copies tensor pointers and settings out of the model and builds no graph.
EncoderGraph build_encoder_graph(ggml_context* ctx, const CanaryModel& model, int32_t n_mel_frames,
                                 int32_t flash_kv_type, bool flash, const char* backend_name) {
  const CanaryHparams& hp = model.hparams;
  const CanaryWeights& w = model.weights;
  const int32_t n_layers = static_cast<int32_t>(w.enc_layers.size());
  const encdec::EncoderStack stack{w.pre, w.enc_layers, hp.enc_d_model, hp.enc_n_heads, hp.conv_kernel,
                                   hp.subsampling_factor, hp.num_mels, true, kWho, middle_tap_layer(n_layers)};
  EncoderGraph r;
  ggml_tensor* x = encdec::encoder_stack(ctx, stack, n_mel_frames, flash_kv_type, flash, backend_name, r);
  if (x == nullptr) return EncoderGraph{};
  r.native_out = tap(x, "enc.native");
  // "enc.native" is tapped before this step and "enc.final" after it; without the projection both
  // taps take the same x.
  if (hp.encoder_decoder_proj) x = packed_product(ctx, w.enc_proj_w, x, w.enc_proj_b);
  r.output = tap(x, "enc.final");
  if (!encdec::finish_encoder_graph(ctx, r, n_layers, kWho)) return EncoderGraph{};
  return r;
}

encdec::DecoderView decoder_view(const CanaryModel& m) {
  encdec::DecoderView d;
  const CanaryWeights& w = m.weights;
  // A pointer into the model, so the view must not outlive it.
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
  // "silu" and "swish" both end up as false here; check_hparams admits no fourth name.
  d.relu = m.hparams.activation == "relu";
  d.log_softmax = true;
  d.family = kWho;
  d.sublayer_taps = true;
  return d;
}

}  // namespace orlay::canary
