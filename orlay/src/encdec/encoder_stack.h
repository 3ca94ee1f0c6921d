// The FastConformer encoder stack of the encoder-decoder families (cohere,
// canary): mel input, subsampling and conformer blocks with the taps the dumps
// and tests read, and the relative positional table its attention takes.
#pragma once

#include <cstdint>
#include <vector>

#include "conformer/conformer.h"
#include "ggml.h"

namespace orlay::encdec {

// The only geometry the encoder graph is built for.
inline constexpr int32_t kSubsamplingFactor = 8;
inline constexpr int32_t kNumMels = 128;

// What every encoder graph of these families holds .
struct EncoderTaps {
  ggml_cgraph* graph = nullptr;
  ggml_tensor* mel_in = nullptr;      // "mel.in" F32 [frames, 128]
  ggml_tensor* pos_emb_in = nullptr;  // "pos_emb.in" F32 [d, 2T - 1]; null without layers
  ggml_tensor* pre_encode_out = nullptr;
  ggml_tensor* block0_out = nullptr;
  ggml_tensor* mid_out = nullptr;
  ggml_tensor* last_out = nullptr;
  ggml_tensor* output = nullptr;  // the decoder's input [width, T]
};

// Nodes of an encoder graph before its layers (about 160 each).
inline constexpr int kEncoderNodes = 16384;

// The FastConformer stack of both families' encoders, with the conv options
// of `backend_name` (`direct_depthwise` when the environment says nothing).
struct EncoderStack {
  const conformer::PreEncodeWeights& pre;
  const std::vector<conformer::ConformerLayerWeights>& layers;
  int32_t d_model = 0, n_heads = 0, conv_kernel = 0, subsampling_factor = 0, num_mels = 0;
  bool direct_depthwise = true;
  const char* family = nullptr;  // begins the "<family> encoder" lines
  int32_t middle = 0;            // the layer whose output is the middle tap
};
// Fills the taps up to the last block and returns its output; null (the graph
// unset) on failure, after one line for bad arguments or geometry.
ggml_tensor* encoder_stack(ggml_context* ctx, const EncoderStack& e, int32_t n_mel_frames, int32_t flash_kv_type,
                           bool flash, const char* backend_name, EncoderTaps& r);
// Ends the graph at `r.output`; false after one line when ggml cannot make it.
bool finish_encoder_graph(ggml_context* ctx, EncoderTaps& r, int32_t n_layers, const char* family);

// Mel frames after the subsampling: 0 for n < 1 or f < 1; for f = 2^k, k
// halvings of n rounding up; otherwise n / f.
int32_t subsampled_length(int32_t n, int32_t factor);

// The relative positional table of T encoder frames: [d, 2T - 1], column c
// for the distance T - 1 - c (sin at even rows, cos at odd ones).
void relative_positions(int32_t d, int32_t t, std::vector<float>& inv_freq, std::vector<float>& table);

}  // namespace orlay::encdec
