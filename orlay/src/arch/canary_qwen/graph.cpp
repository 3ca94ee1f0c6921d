// The encoder graph (conformer stack and projector) and the decoder graphs
// over the shared causal-LM layers: the audio rows take the placeholders'
// places by concatenation in the single prefill and by a text selector in the
// batched one; the embedding is also the head.
#include <string>

#include "arch/canary_qwen/canary_qwen.h"
#include "causal_lm/graph_inputs.h"
#include "conformer/conv_ops.h"
#include "core/log.h"
#include "core/packed_product.h"
#include "dump/dump.h"
#include "encdec/encoder_stack.h"
#include "session/session_graph.h"

namespace orlay::canary_qwen {
namespace {

// Goes into stack_capacity with the layer count, so the encoder's node capacity follows the depth
// of the loaded model.
constexpr size_t kBigNodes = 16384;

using causal_lm::input;

}  // namespace

// `t` counts frames after subsampling, not mel frames. Both vectors belong to the caller:
// encode_utterance passes buffers kept in the session and uploads `table` into pos_emb_in.
void rel_pos_table(std::vector<float>& table, std::vector<float>& inv_freq, int32_t d, int32_t t) {
  encdec::relative_positions(d, t, inv_freq, table);
}

// Builds only the graph. The caller must allocate it and then fill mel_in and, when it is not
// null, pos_emb_in. A failure shows as a null `graph`, which encode_utterance tests before it
// touches a tensor.
EncoderGraph build_encoder(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_mel_frames,
                           int32_t attn_type, bool flash, const char* backend_name) {
  EncoderGraph r;
  conformer::ConformerConvOptions conv;
  conv.direct_pointwise = conformer::use_direct_pointwise_conv(backend_name) ? 1 : 0;
  // One switch decides the depthwise path for the pre-encoder and the blocks together, so the two
  // cannot be set apart from here.
  const bool direct_dw = conformer::env_tristate("ORLAY_CONV_DIRECT_DW", "ORLAY_CONV_NO_DIRECT_DW", true);
  conv.direct_depthwise = direct_dw ? 1 : 0;
  conv.pre_encode_direct_depthwise = direct_dw ? 1 : 0;
  if (ctx == nullptr || n_mel_frames <= 0) {
    engine_log(ORLAY_LOG_ERROR, "canary_qwen encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx),
               n_mel_frames);
    return r;
  }
  // The mel input below is shaped with kNumMels, not with the value from the file, so a differing
  // file value has to stop here.
  if (hp.enc_subsampling_factor != kSubsampling || hp.num_mels != kNumMels) {
    engine_log(ORLAY_LOG_ERROR, "canary_qwen encoder: unsupported geometry subsampling_factor=%d num_mels=%d",
               hp.enc_subsampling_factor, hp.num_mels);
    return r;
  }
  r.mel_in = input(ctx, GGML_TYPE_F32, {n_mel_frames, kNumMels}, "mel.in");
  ggml_tensor* mel = ggml_reshape_4d(ctx, r.mel_in, n_mel_frames, kNumMels, 1, 1);
  ggml_tensor* x = conformer::pre_encode(ctx, w.pre, mel, conv, "enc.pre_encode", kWho, nullptr);
  // A fresh value drops the mel_in already stored in `r`, so a failed build hands out no tensors.
  if (x == nullptr) return EncoderGraph{};
  r.pre_encode_out = tap(x, "enc.pre_encode.out");
  const int64_t t = x->ne[1];
  const auto n_layers = static_cast<int32_t>(w.enc_layers.size());
  if (n_layers > 0) {
    // One row for each relative offset from -(t - 1) to t - 1: 100 frames need 199 rows. Without
    // layers the input stays null and the caller uploads nothing.
    r.pos_emb_in = input(ctx, GGML_TYPE_F32, {hp.enc_d_model, 2 * t - 1}, "pos_emb.in");
    conformer::ConformerBlockOptions opt;
    opt.d_model = hp.enc_d_model;
    opt.n_heads = hp.enc_n_heads;
    opt.conv_kernel = hp.enc_conv_kernel;
    opt.flash_kv_type = attn_type;
    opt.flash = flash ? 1 : 0;
    opt.conv = conv;
    // With 32 layers the taps fall on blocks 0, 16 and 31. With 2 layers the middle and the last
    // are both block 1, and with 1 layer only block0_out is set.
    const int32_t mid = n_layers / 2;
    for (int32_t i = 0; i < n_layers; ++i) {
      x = conformer::block(ctx, x, r.pos_emb_in, w.enc_layers[static_cast<size_t>(i)].to_block_weights(), opt,
                           nullptr);
      if (x == nullptr) return EncoderGraph{};
      const std::string name = "enc.block." + std::to_string(i) + ".out";
      if (i == 0) r.block0_out = tap(x, name.c_str());
      if (i >= 1 && i == mid) r.mid_out = tap(x, name.c_str());
      if (i >= 1 && i == n_layers - 1) r.last_out = tap(x, name.c_str());
    }
  }
  // The transpose is a view with its rows out of memory order; ggml_cont makes it contiguous. The
  // projector below reads `x` itself, so this branch serves the tap alone.
  r.enc_final = tap(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.final");
  // Maps each frame from d_model to output_dim values, leaving one row per audio position.
  // encode_utterance takes its audio count from ne[1] of this tensor.
  r.output = r.proj_out = tap(packed_product(ctx, w.proj_w, x, w.proj_b), "perception.proj.out");
  // Marks the tensor as an output so that the allocator does not reuse its memory before the
  // caller reads it back.
  ggml_set_output(r.output);
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, stack_capacity(kBigNodes, 160, n_layers, 1024), false);
  if (graph == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "canary_qwen encoder: ggml_new_graph_custom failed");
    return EncoderGraph{};
  }
  ggml_build_forward_expand(graph, r.output);
  // enc_final does not lead to the output, so expanding the output alone would leave it out of the
  // graph.
  ggml_build_forward_expand(graph, r.enc_final);
  r.graph = graph;
  return r;
}

// Collects the tensor pointers as they stand at the call. It is built anew for each graph, so
// slots that the load-time promotion redirected are picked up without further work.
causal_lm::SplicedDecoder decoder_view(const Weights& w, const Hparams& hp) {
  causal_lm::SplicedDecoder d;
  d.who = kWho;
  d.token_embd = w.token_embd;
  d.output_norm = w.output_norm;
  for (const DecoderLayer& l : w.dec_layers) d.layers.push_back(causal_lm::layer_view(l));
  d.params.n_heads = hp.dec_n_heads;
  d.params.n_kv_heads = hp.dec_n_kv_heads;
  d.params.head_dim = hp.dec_head_dim;
  d.params.rope_n_ctx = hp.dec_max_pos;
  d.params.rms_eps = hp.rms_norm_eps;
  d.params.rope_theta = hp.rope_theta;
  d.hidden = hp.dec_hidden;
  d.vocab = hp.dec_vocab;
  d.mid_tap = true;
  return d;
}

// run_impl passes a `t_prompt` equal to prefix_len + t_audio + suffix_len, the length of the list
// from prompt_ids; the three parts tell the builder where the audio rows lie.
PrefillGraph build_decoder(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache,
                           int32_t t_prompt, int32_t t_audio, int32_t prefix_len, int32_t suffix_len, bool flash,
                           bool last_only) {
  return causal_lm::build_spliced_prefill(ctx, decoder_view(w, hp), cache, t_prompt, t_audio, prefix_len, suffix_len,
                                          flash, last_only);
}

// `max_n_kv` is fixed for the life of the graph. run_impl builds one step graph with a window for
// the prompt and the whole output budget, then reuses it for each token.
StepGraph build_step(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache, int32_t max_n_kv,
                     bool flash) {
  return causal_lm::build_spliced_step(ctx, decoder_view(w, hp), cache, max_n_kv, flash);
}

BatchPrefillGraph build_prefill_batched(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache,
                                        int32_t t, int32_t t_audio, int32_t b, bool flash) {
  return causal_lm::build_spliced_prefill_batched(ctx, decoder_view(w, hp), cache, t, t_audio, b, flash);
}

BatchStepGraph build_step_batched(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache,
                                  int32_t max_n_kv, int32_t b, bool flash) {
  return causal_lm::build_spliced_step_batched(ctx, decoder_view(w, hp), cache, max_n_kv, b, flash);
}

}  // namespace orlay::canary_qwen
