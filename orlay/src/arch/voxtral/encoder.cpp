// The audio encoder over windows of 2 x max_source_positions mel frames and
// the projector: one window per graph, or every window of a batch at once.
#include <string>

#include "arch/voxtral/voxtral.h"
#include "causal_lm/graph_inputs.h"
#include "core/activations.h"
#include "core/graph_blocks.h"
#include "core/log.h"
#include "core/packed_product.h"
#include "dump/dump.h"

namespace orlay::voxtral {
namespace {

// Turns fixed-length mel windows into rows of the decoder's width, which take the place of text
// embeddings at the audio positions. Both builders run the same path of stem, blocks, final norm
// and projector; the single one also exposes intermediate tensors, while the batched one carries
// the windows in a third dimension. copy_window prepares the mel layout they expect, one row of
// frames per bin. As elsewhere, a null graph in the returned struct means the build failed.
constexpr size_t kEncoderNodes = 8192;

// [d, T, C] -> [input_dim, P, C]: downsample_factor consecutive frames side
// by side, earliest first; linear_1, GELU, linear_2, no biases.
ggml_tensor* project(ggml_context* ctx, const Weights& w, const Hparams& hp, ggml_tensor* x) {
  const int64_t p = hp.enc_max_source_positions / hp.downsample_factor;
  // Joins neighbouring frames by reinterpreting memory, which requires contiguous data, hence the
  // ggml_cont. It works only if proj_input_dim is the encoder width times the factor: 768 x 1500
  // frames become 3072 x 375.
  x = ggml_reshape_3d(ctx, ggml_cont(ctx, x), hp.proj_input_dim, p, x->ne[2]);
  ggml_tensor* y = gelu_erf(ctx, packed_product(ctx, w.proj_linear_1, x));
  return packed_product(ctx, w.proj_linear_2, y);
}

}  // namespace

ggml_tensor* encoder_attention(ggml_context* ctx, ggml_tensor* h, const EncoderBlock& block, int32_t n_heads,
                               bool use_flash) {
  return audio_encoder_attention(ctx, h, block, n_heads, use_flash);
}

// Same attention with flash fixed on, matching the only mode the batched graph accepts.
ggml_tensor* encoder_attention_batched(ggml_context* ctx, ggml_tensor* h, const EncoderBlock& block,
                                       int32_t n_heads) {
  return audio_encoder_attention(ctx, h, block, n_heads, true);
}

// Accepts exactly one full window. The stem halves the frame count, which is why an odd number is
// refused.
EncoderGraph build_encoder(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_mel_frames,
                           bool use_flash) {
  EncoderGraph g;
  if (ctx == nullptr || n_mel_frames <= 0 || n_mel_frames % 2 != 0) {
    engine_log(ORLAY_LOG_ERROR, "voxtral encoder: invalid n_mel_frames=%d (must be positive even)", n_mel_frames);
    return g;
  }
  const int32_t t = n_mel_frames / 2;
  // A short window is rejected rather than padded here, so the caller has to pad. With 1500
  // positions the mel must have 3000 frames.
  if (t != hp.enc_max_source_positions) {
    engine_log(ORLAY_LOG_ERROR, "voxtral encoder: T_enc=%d != max_source_positions=%d (mel must be padded to %d frames)",
               t, hp.enc_max_source_positions, 2 * hp.enc_max_source_positions);
    return g;
  }
  g.mel_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_mel_frames, hp.enc_num_mel_bins);
  ggml_set_name(g.mel_in, "enc.mel.in");
  ggml_set_input(g.mel_in);
  ggml_tensor* x = audio_encoder_stem(ctx, w.stem, g.mel_in);
  for (int32_t l = 0; l < hp.enc_n_layers; ++l) {
    x = audio_encoder_block(ctx, x, w.enc_blocks[static_cast<size_t>(l)], hp.enc_n_heads, use_flash);
    const std::string name = "enc.block." + std::to_string(l) + ".out";
    // Keeps each block's output reachable by name for dumps.
    g.block_outs.push_back(tap(x, name.c_str()));
  }
  g.enc_out = tap(layer_norm(ctx, x, w.ln_post_w, w.ln_post_b), "enc.out");
  g.output = g.proj_out = tap(project(ctx, w, hp, g.enc_out), "proj.out");
  ggml_set_output(g.output);
  ggml_cgraph* graph = causal_lm::new_graph(ctx, kEncoderNodes, "voxtral encoder");
  if (graph == nullptr) return g;
  ggml_build_forward_expand(graph, g.output);
  ggml_build_forward_expand(graph, g.enc_out);
  for (ggml_tensor* b : g.block_outs) ggml_build_forward_expand(graph, b);
  g.graph = graph;
  return g;
}

// All windows run side by side as the third dimension of one graph. Flash attention is a
// requirement here, and turning it off counts as an invalid argument.
EncoderBatchedGraph build_encoder_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                          int32_t n_mel_frames, int32_t n_windows, bool use_flash) {
  EncoderBatchedGraph g;
  if (ctx == nullptr || n_mel_frames <= 0 || n_mel_frames % 2 != 0 || n_windows <= 0 || !use_flash) {
    engine_log(ORLAY_LOG_ERROR, "voxtral encoder(batched): invalid arg (n_mel_frames=%d, n_chunks=%d, use_flash=%d)",
               n_mel_frames, n_windows, use_flash ? 1 : 0);
    return g;
  }
  const int32_t t = n_mel_frames / 2;
  if (t != hp.enc_max_source_positions) {
    engine_log(ORLAY_LOG_ERROR, "voxtral encoder(batched): T_enc=%d != max_source_positions=%d", t,
               hp.enc_max_source_positions);
    return g;
  }
  g.mel_in = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, n_mel_frames, hp.enc_num_mel_bins, n_windows);
  ggml_set_name(g.mel_in, "enc.mel.in.batched");
  ggml_set_input(g.mel_in);
  ggml_tensor* x = audio_encoder_stem(ctx, w.stem, g.mel_in);
  for (int32_t l = 0; l < hp.enc_n_layers; ++l) {
    x = audio_encoder_block(ctx, x, w.enc_blocks[static_cast<size_t>(l)], hp.enc_n_heads, true);
  }
  x = layer_norm(ctx, x, w.ln_post_w, w.ln_post_b);
  // The window dimension passes through the projector, so window k occupies one contiguous block
  // of the output, which run_batch reads back by offset.
  g.output = project(ctx, w, hp, x);
  ggml_set_name(g.output, "proj.out.batched");
  ggml_set_output(g.output);
  ggml_cgraph* graph = causal_lm::new_graph(ctx, kEncoderNodes, "voxtral encoder(batched)");
  if (graph == nullptr) return g;
  ggml_build_forward_expand(graph, g.output);
  g.graph = graph;
  return g;
}

// Cuts count frames out of each bin's row and packs them tightly. There is no bounds check: first
// + count must not exceed n_frames, and out must hold n_bins times count floats.
void copy_window(const std::vector<float>& mel, int32_t n_bins, int32_t n_frames, int32_t first, int32_t count,
                 float* out) {
  for (int32_t b = 0; b < n_bins; ++b) {
    // Source rows are n_frames apart and target rows count apart. For the second window of a
    // 6000-frame mel, bin 2 is read from 2 x 6000 + 3000 = 15000 and written at 2 x 3000 = 6000.
    const float* row = mel.data() + static_cast<size_t>(b) * static_cast<size_t>(n_frames) + first;
    std::copy_n(row, count, out + static_cast<size_t>(b) * static_cast<size_t>(count));
  }
}

}  // namespace orlay::voxtral
