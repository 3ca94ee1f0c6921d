// The FastConformer encoder stack of the encoder-decoder families.
#include <cmath>
#include <cstdio>

#include "conformer/conv_ops.h"
#include "core/log.h"
#include "dump/dump.h"
#include "encdec/encoder_stack.h"
#include "session/session_graph.h"

namespace orlay::encdec {

// Adds the encoder's nodes to the caller's context and computes the host-side numbers that go with
// them. encoder_stack subsamples the mel input to t frames and runs them through the layers, which
// share one positional input; it returns null on failure. It does not set r.output, so the caller
// must do that before finish_encoder_graph makes the graph from it. relative_positions computes
// values for the positional input, and subsampled_length predicts a frame count without a graph.
ggml_tensor* encoder_stack(ggml_context* ctx, const EncoderStack& e, int32_t n_mel_frames, int32_t flash_kv_type,
                           bool flash, const char* backend_name, EncoderTaps& r) {
  r = EncoderTaps{};
  conformer::ConformerConvOptions conv;
  conv.direct_pointwise = conformer::use_direct_pointwise_conv(backend_name) ? 1 : 0;
  // One decision covers the depthwise convolutions of both the blocks and the subsampling.
  const bool direct_dw = conformer::env_tristate("ORLAY_CONV_DIRECT_DW", "ORLAY_CONV_NO_DIRECT_DW", e.direct_depthwise);
  conv.direct_depthwise = direct_dw ? 1 : 0;
  conv.pre_encode_direct_depthwise = direct_dw ? 1 : 0;
  if (ctx == nullptr || n_mel_frames < 1) {
    engine_log(ORLAY_LOG_ERROR, "%s encoder: invalid arg (ctx=%p, n_mel_frames=%d)", e.family,
               static_cast<void*>(ctx), n_mel_frames);
    return nullptr;
  }
  if (e.subsampling_factor != kSubsamplingFactor || e.num_mels != kNumMels) {
    engine_log(ORLAY_LOG_ERROR,
               "%s encoder: unsupported geometry subsampling_factor=%d num_mels=%d (only 8/128 implemented)",
               e.family, e.subsampling_factor, e.num_mels);
    return nullptr;
  }
  r.mel_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_mel_frames, kNumMels);
  if (r.mel_in == nullptr) return nullptr;
  ggml_set_name(r.mel_in, "mel.in");
  ggml_set_input(r.mel_in);
  dump_keep_tensor(r.mel_in);
  ggml_tensor* mel = ggml_reshape_4d(ctx, r.mel_in, n_mel_frames, kNumMels, 1, 1);
  ggml_tensor* x = conformer::pre_encode(ctx, e.pre, mel, conv, "enc.pre_encode", e.family, nullptr);
  if (x == nullptr) return nullptr;
  r.pre_encode_out = tap(x, "enc.pre_encode.out");
  const int64_t t = x->ne[1];
  const int32_t n_layers = static_cast<int32_t>(e.layers.size());
  if (n_layers > 0) {
    // Offsets between t frames run from t - 1 down to -(t - 1), which makes 2t - 1 columns: 5 for
    // t = 3.
    r.pos_emb_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, e.d_model, 2 * t - 1);
    ggml_set_name(r.pos_emb_in, "pos_emb.in");
    ggml_set_input(r.pos_emb_in);
    ggml_tensor* positions = conformer::pad_positions(ctx, r.pos_emb_in);  // once for every layer
    conformer::ConformerBlockOptions opt;
    opt.d_model = e.d_model;
    opt.n_heads = e.n_heads;
    opt.conv_kernel = e.conv_kernel;
    opt.flash_kv_type = flash_kv_type;
    opt.flash = flash ? 1 : 0;
    opt.conv = conv;
    const int32_t mid = e.middle;
    for (int32_t i = 0; i < n_layers; ++i) {
      x = conformer::block(ctx, x, positions, e.layers[static_cast<size_t>(i)].to_block_weights(), opt, nullptr);
      if (x == nullptr) return nullptr;
      char name[64];
      std::snprintf(name, sizeof(name), "enc.block.%d.out", i);
      if (i == 0 || i == mid || i == n_layers - 1) tap(x, name);
      if (i == 0) r.block0_out = x;
      if (i == mid) r.mid_out = x;
      if (i == n_layers - 1) r.last_out = x;
    }
  }
  return x;
}

bool finish_encoder_graph(ggml_context* ctx, EncoderTaps& r, int32_t n_layers, const char* family) {
  // Marked as an output so that the allocator does not reuse its memory before the caller reads
  // it.
  ggml_set_output(r.output);
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, stack_capacity(kEncoderNodes, 160, n_layers, 1024), false);
  if (graph == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "%s encoder: ggml_new_graph_custom failed", family);
    return false;
  }
  ggml_build_forward_expand(graph, r.output);
  r.graph = graph;
  return true;
}

// Fills one column of d values per offset, largest first, with sines at even and cosines at odd
// indices. For d = 4 and t = 3 the frequencies are 1 and 0.01 and the offsets 2, 1, 0, -1, -2; the
// middle column is 0, 1, 0, 1.
void relative_positions(int32_t d, int32_t t, std::vector<float>& inv_freq, std::vector<float>& table) {
  const int32_t half = d / 2;
  const int32_t cols = 2 * t - 1;
  inv_freq.assign(static_cast<size_t>(half), 0.0f);
  const float step = -std::log(10000.0f) / static_cast<float>(d);
  for (int32_t j = 0; j < half; ++j) inv_freq[static_cast<size_t>(j)] = std::exp(static_cast<float>(2 * j) * step);
  table.assign(static_cast<size_t>(d) * static_cast<size_t>(cols), 0.0f);
  for (int32_t c = 0; c < cols; ++c) {
    const float p = static_cast<float>((cols + 1) / 2 - 1 - c);
    float* col = table.data() + static_cast<size_t>(c) * static_cast<size_t>(d);
    for (int32_t j = 0; j < half; ++j) {
      col[2 * j] = std::sin(p * inv_freq[static_cast<size_t>(j)]);
      col[2 * j + 1] = std::cos(p * inv_freq[static_cast<size_t>(j)]);
    }
  }
}

// A power-of-two factor is applied as halvings that each round up, like the strided convolutions:
// 100 frames at factor 8 go 50, 25, 13, where plain division would give 12. Any other factor
// divides rounding down, and an input or factor below 1 gives 0.
int32_t subsampled_length(int32_t n, int32_t factor) {
  if (n < 1 || factor < 1) return 0;
  if ((factor & (factor - 1)) == 0) {
    for (int32_t f = factor; f > 1; f /= 2) n = (n - 1) / 2 + 1;
    return n;
  }
  return n / factor;
}

}  // namespace orlay::encdec
