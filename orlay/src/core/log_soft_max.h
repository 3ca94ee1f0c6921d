// Log-soft-max over rows as graph operations: ggml's soft-max gives each
// row's normaliser, and the log-probabilities take one logarithm per row
// instead of one per value.
#pragma once

#include "ggml.h"

namespace orlay {

// log(soft_max(x)) over x's first dimension. For contiguous F32 x, each row
// is (x - max) + log(p_max), p_max the largest soft-max value of the row
// (the inverse of its sum of exponentials): within float rounding of the
// exact value, finite where a value's exponential underflows. Otherwise
// ggml's log of its soft-max.
ggml_tensor* log_soft_max(ggml_context* ctx, ggml_tensor* x);

}  // namespace orlay
