// The tensor catalogue of the FastConformer encoder the families on it share
// (cohere, canary, canary_qwen), whose files name its tensors alike.
#pragma once

#include <cstdint>
#include <vector>

#include "conformer/conformer.h"
#include "model/weight_store.h"

namespace orlay::encdec {

// The sizes the encoder's tensors are checked against.
struct EncoderSizes {
  int64_t d_model = 0, d_ff = 0, n_heads = 0, conv_kernel = 0, channels = 0, num_mels = 0, subsampling_factor = 0;
};
// The subsampling ("enc.pre_encode.*") and every layer of `layers`
// ("enc.blocks.<i>.*").
void encoder_catalogue(std::vector<TensorSpec>& t, const EncoderSizes& sizes, conformer::PreEncodeWeights& pre,
                       std::vector<conformer::ConformerLayerWeights>& layers);

}  // namespace orlay::encdec
