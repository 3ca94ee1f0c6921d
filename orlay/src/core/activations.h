// Activations as graph operations whose vector forms keep encoders from
// calling erff and tanhf once per value.
#pragma once

#include "ggml.h"

namespace orlay {

// GELU (erf form) and tanh of x (F32, contiguous; otherwise ggml's own), in
// one vector pass on the CPU: within a few float roundings of the exact value.
ggml_tensor* gelu_erf(ggml_context* ctx, ggml_tensor* x);
ggml_tensor* vector_tanh(ggml_context* ctx, ggml_tensor* x);

}  // namespace orlay
