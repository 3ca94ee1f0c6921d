// The tensor tables of a NeMo-style conformer encoder in a model file: the
// convolutional pre-encode stem ("enc.pre_encode.*") and one layer's tensors
// ("enc.blocks.<i>.*"). Families bind them with their own lookups (and their
// own messages for a tensor that is missing).
#pragma once

#include <cstdint>
#include <vector>

#include "conformer/conformer.h"
#include "ggml.h"
#include "model/weight_store.h"

namespace orlay::conformer {

// One tensor of a layer: its name after "enc.blocks.<i>.", its slot, the types
// allowed and its extents.
struct LayerTensor {
  const char* suffix;
  ConformerLayerWeights::Slot slot;
  const std::vector<ggml_type>* types;
  std::vector<int64_t> ne;
};

// A layer of width `d`, feed-forward `ff`, `n_heads` heads and a depthwise
// kernel of `conv_kernel`, in file order: the weights, with
// `batch_norm_stats` the BatchNorm's running mean and variance after its
// scale and shift, and with `biases` the linear and convolution biases last.
std::vector<LayerTensor> nemo_layer_tensors(int64_t d, int64_t ff, int64_t n_heads, int64_t conv_kernel,
                                            bool batch_norm_stats, bool biases);

// The pre-encode stem: three 3x3 stages of `channels` (the last two depthwise
// then pointwise) and the projection of `channels` x `mel_width` subsampled
// mel bins to `d`.
std::vector<TensorSpec> nemo_pre_encode_tensors(PreEncodeWeights& p, int64_t channels, int64_t mel_width, int64_t d);

}  // namespace orlay::conformer
