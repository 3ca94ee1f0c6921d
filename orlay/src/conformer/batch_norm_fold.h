// Inference-time BatchNorm folded at load into one scale and one shift per
// channel: scale = gamma / sqrt(var + eps), shift = beta - mean * scale, in F32.
// Shared by every family whose convolution module normalises with BatchNorm.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "conformer/conformer.h"
#include "ggml.h"
#include "model/weight_store.h"
#include "orlay/orlay.h"

namespace orlay::conformer {

// The four statistics of one layer's BatchNorm, read to the host.
struct BatchNormStats {
  std::vector<float> gamma, beta, mean, var;
};

// Reads one statistic: an F32 tensor of exactly `channels` values. False,
// with "<who>: BatchNorm <what> of layer <layer> must be F32 [<channels>]"
// (or "... is missing"), otherwise.
bool read_batch_norm_stat(const ggml_tensor* t, int64_t channels, const char* who, const char* what, int layer,
                          std::vector<float>& out);

// Folds host statistics. False, with one line naming the layer and channel,
// when a value is not finite or var + eps is not a finite positive number:
// the fold would otherwise hand the encoder NaN or infinity in silence.
bool fold_batch_norm_values(const BatchNormStats& s, float eps, const char* who, int layer, std::vector<float>& scale,
                            std::vector<float>& shift);

// For every layer, reads slots kBnW, kBnB, kBnMean and kBnVar and writes the
// folded pair into two new F32 [channels] tensors in slots kBnScale and
// kBnShift. The tensors live in a context and buffer owned by `store`, on
// the last back end of its list (the CPU). The raw statistics stay bound.
// ORLAY_OK (also with no layers); ORLAY_ERR_GGUF_LOAD for a missing,
// mistyped or missized statistic or a variance that folds to no finite
// scale; ORLAY_ERR_OUT_OF_MEMORY when the context or buffer cannot be made.
orlay_status fold_batch_norm(WeightStore& store, std::vector<ConformerLayerWeights>& layers, int64_t channels,
                             const char* who, float eps = 1e-5f);

}  // namespace orlay::conformer
