/*
 * Replaces the BatchNorm arithmetic of each layer by a ready scale and shift tensor. A first pass
 * copies all statistics to host vectors and folds them; a second creates the tensors, has the
 * store allocate them, fills them and binds them to the layer slots. The statistics must already
 * sit in a backend buffer, since they are read through it. Slots are written last, so an error
 * return leaves them as they were.
 */
#include "conformer/batch_norm_fold.h"

#include <cmath>

#include "core/log.h"
#include "ggml-backend.h"

namespace orlay::conformer {

bool read_batch_norm_stat(const ggml_tensor* t, int64_t channels, const char* who, const char* what, int layer,
                          std::vector<float>& out) {
  out.clear();
  if (t == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "%s: BatchNorm %s of layer %d is missing", who, what, layer);
    return false;
  }
  // Testing ne[0] besides the element count rejects a [1, C] tensor, and a tensor without a buffer
  // has no data to read yet.
  if (t->type != GGML_TYPE_F32 || channels <= 0 || ggml_nelements(t) != channels || t->ne[0] != channels ||
      t->buffer == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "%s: BatchNorm %s of layer %d must be F32 [%lld]", who, what, layer,
               static_cast<long long>(channels));
    return false;
  }
  out.resize(static_cast<size_t>(channels));
  ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
  return true;
}

bool fold_batch_norm_values(const BatchNormStats& s, float eps, const char* who, int layer, std::vector<float>& scale,
                            std::vector<float>& shift) {
  const size_t n = s.gamma.size();
  if (s.beta.size() != n || s.mean.size() != n || s.var.size() != n) {
    engine_log(ORLAY_LOG_ERROR, "%s: BatchNorm statistics of layer %d differ in length", who, layer);
    return false;
  }
  scale.resize(n);
  shift.resize(n);
  for (size_t c = 0; c < n; ++c) {
    const float denom = s.var[c] + eps;
    // A variance of zero passes thanks to eps; NaN, infinity and a variance at or below -eps do
    // not.
    if (!std::isfinite(denom) || !(denom > 0.0f)) {
      engine_log(ORLAY_LOG_ERROR, "%s: BatchNorm of layer %d, channel %zu: running_var + eps = %g is not positive",
                 who, layer, c, static_cast<double>(denom));
      return false;
    }
    // Ignoring eps, gamma = 2, var = 0.25, mean = 3 and beta = 1 give scale 4 and shift -11. An
    // input of 3.5 then yields 3, the same as 2 · (3.5 - 3) / 0.5 + 1.
    scale[c] = s.gamma[c] / std::sqrt(denom);
    shift[c] = s.beta[c] - s.mean[c] * scale[c];
    if (!std::isfinite(scale[c]) || !std::isfinite(shift[c])) {
      engine_log(ORLAY_LOG_ERROR, "%s: BatchNorm of layer %d, channel %zu folds to a value that is not finite", who,
                 layer, c);
      return false;
    }
  }
  return true;
}

orlay_status fold_batch_norm(WeightStore& store, std::vector<ConformerLayerWeights>& layers, int64_t channels,
                             const char* who, float eps) {
  if (layers.empty()) return ORLAY_OK;
  // The tensors are placed on the last back end, so the list must not be empty.
  if (store.backends.backends.empty()) return ORLAY_ERR_INVALID_ARGUMENT;
  // Every statistic is read and folded before anything is made, so a bad
  // file leaves no half-filled slots behind.
  std::vector<std::vector<float>> scales(layers.size()), shifts(layers.size());
  for (size_t i = 0; i < layers.size(); ++i) {
    const auto& t = layers[i].t;
    const int layer = static_cast<int>(i);
    BatchNormStats s;
    if (!read_batch_norm_stat(t[ConformerLayerWeights::kBnW], channels, who, "weight", layer, s.gamma) ||
        !read_batch_norm_stat(t[ConformerLayerWeights::kBnB], channels, who, "bias", layer, s.beta) ||
        !read_batch_norm_stat(t[ConformerLayerWeights::kBnMean], channels, who, "running_mean", layer, s.mean) ||
        !read_batch_norm_stat(t[ConformerLayerWeights::kBnVar], channels, who, "running_var", layer, s.var) ||
        !fold_batch_norm_values(s, eps, who, layer, scales[i], shifts[i])) {
      return ORLAY_ERR_GGUF_LOAD;
    }
  }
  ggml_context* ctx = store.add_context(2 * layers.size() + 1);
  if (ctx == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "%s: BatchNorm fold context allocation failed", who);
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  std::vector<ggml_tensor*> made;
  for (size_t i = 0; i < layers.size(); ++i) {
    ggml_tensor* scale = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, channels);
    ggml_tensor* shift = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, channels);
    ggml_format_name(scale, "enc.blocks.%zu.conv.bn.scale", i);
    ggml_format_name(shift, "enc.blocks.%zu.conv.bn.shift", i);
    // Layer i keeps its scale at index 2i and its shift at 2i + 1; the upload loop below depends
    // on this order.
    made.push_back(scale);
    made.push_back(shift);
  }
  // The new tensors have no memory until this call, so the values can only be uploaded afterwards.
  const orlay_status st = store.allocate(ctx, false, who, store.backends.backends.back());
  if (st != ORLAY_OK) return st;
  for (size_t i = 0; i < layers.size(); ++i) {
    ggml_backend_tensor_set(made[2 * i], scales[i].data(), 0, scales[i].size() * sizeof(float));
    ggml_backend_tensor_set(made[2 * i + 1], shifts[i].data(), 0, shifts[i].size() * sizeof(float));
    layers[i].t[ConformerLayerWeights::kBnScale] = made[2 * i];
    layers[i].t[ConformerLayerWeights::kBnShift] = made[2 * i + 1];
  }
  return ORLAY_OK;
}

}  // namespace orlay::conformer
