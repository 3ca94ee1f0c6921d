// Graph pieces that several model families build with: layer norm, a 1-D
// convolution as im2col plus one matrix product, and naming.
#pragma once

#include "ggml.h"

namespace orlay {

// ggml_norm(x, 1e-5) times `weight`, plus `bias` when given.
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias);

// One-dimensional convolution of `input` [L, C_in] with `kernel` [K, C_in,
// C_out]: [L_out, C_out]. An F16 kernel is multiplied in F32 precision.
ggml_tensor* conv1d_im2col(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int stride, int padding,
                           int dilation);

// Sets the name when the tensor exists; returns it.
ggml_tensor* name_tensor(ggml_tensor* tensor, const char* name);

}  // namespace orlay
