// Log-soft-max over rows as graph operations: ggml's soft-max gives each
// row's normaliser, and the log-probabilities take one logarithm per row
// instead of one per value.
#pragma once

#include <cstdint>

#include "ggml.h"

namespace orlay {

// log(soft_max(x)) over x's first dimension (x is made contiguous F32 first
// where it is not). Each row is (x - max) + log(p_max), p_max the largest
// soft-max value of the row (the inverse of its sum of exponentials): within
// float rounding of the exact value, finite where a value's exponential
// underflows. With row_best (host memory for ggml_nrows(x) values, alive
// until the graph has run) it also writes there each row's argmax_first of
// its log-probabilities, read while the row is in cache.
ggml_tensor* log_soft_max(ggml_context* ctx, ggml_tensor* x, int32_t* row_best = nullptr);

}  // namespace orlay
