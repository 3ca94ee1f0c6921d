// Cohere's encoder graph (the shared conformer stack and the projection to
// the decoder width) and what the shared decoder builders read of its model.

#include "arch/cohere/cohere_graph.h"
#include "core/packed_product.h"
#include "dump/dump.h"

namespace orlay::cohere {

namespace {

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
  return packed_product(ctx, w, x, b);
}

}  // namespace

encdec::DecoderView decoder_view(const CohereModel& m) {
  encdec::DecoderView d;
  const CohereWeights& w = m.weights;
  d.layers = &w.dec_layers;
  d.token_embd = w.token_embd;
  d.pos_enc = w.pos_enc;
  d.embed_norm_w = w.embed_norm_w;
  d.embed_norm_b = w.embed_norm_b;
  d.final_norm_w = w.final_norm_w;
  d.final_norm_b = w.final_norm_b;
  d.head_bias = w.head_bias;
  d.width = m.hparams.hidden_size;
  d.n_heads = m.hparams.dec_n_heads;
  d.relu = m.hparams.activation == "relu";
  d.log_softmax = m.hparams.log_softmax;
  d.family = kWho;
  return d;
}

// ---------------------------------------------------------------- encoder

EncoderGraph build_encoder_graph(ggml_context* ctx, const CohereModel& model, int32_t n_mel_frames,
                                 int32_t flash_kv_type, bool flash, const char* backend_name) {
  const CohereHparams& hp = model.hparams;
  const CohereWeights& w = model.weights;
  // The direct depthwise kernel on every back end: on the CPU, im2col columns
  // and one 9-value product per output take three times as long.
  const encdec::EncoderStack stack{w.pre, w.enc_layers, hp.enc_d_model, hp.enc_n_heads, hp.conv_kernel,
                           hp.subsampling_factor, hp.num_mels, true, kWho,
                           middle_tap_layer(static_cast<int32_t>(w.enc_layers.size()))};
  EncoderGraph r;
  ggml_tensor* x = encdec::encoder_stack(ctx, stack, n_mel_frames, flash_kv_type, flash, backend_name, r);
  if (x == nullptr) return EncoderGraph{};
  // The last output takes the final name (a one-layer encoder's taps share it).
  r.final_out = tap(x, "enc.final");
  ggml_tensor* proj = linear(ctx, w.enc_dec_proj_w, w.enc_dec_proj_b, ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]));
  r.output = tap(proj, "enc_dec_proj.out");
  if (!encdec::finish_encoder_graph(ctx, r, static_cast<int32_t>(w.enc_layers.size()), kWho)) return EncoderGraph{};
  return r;
}

}  // namespace orlay::cohere
