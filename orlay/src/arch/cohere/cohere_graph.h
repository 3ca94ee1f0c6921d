// Cohere's encoder graph: the shared conformer stack with the projection to
// the decoder width. Its decoder graphs are the shared ones
// (encdec/decoder_graph.h), read through decoder_view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "arch/cohere/cohere.h"
#include "encdec/decoder_graph.h"
#include "encdec/encoder_stack.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace orlay::cohere {

// The layer whose output is cohere's middle encoder tap: n / 2 - 1 (0 for
// one layer).
inline int32_t middle_tap_layer(int32_t n_layers) { return n_layers / 2 - 1 > 0 ? n_layers / 2 - 1 : 0; }

encdec::DecoderView decoder_view(const CohereModel& model);

struct EncoderGraph : encdec::EncoderTaps {
  ggml_tensor* final_out = nullptr;  // "enc.final"; output is "enc_dec_proj.out" [hidden, T]
};

// Attention precision codes of the encoder: 0 F32, 1 F16, 43 automatic.
EncoderGraph build_encoder_graph(ggml_context* ctx, const CohereModel& model, int32_t n_mel_frames,
                                 int32_t flash_kv_type, bool flash, const char* backend_name);

}  // namespace orlay::cohere
