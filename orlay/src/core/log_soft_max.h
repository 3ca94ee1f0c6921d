// Log-soft-max over rows as graph operations: ggml's soft-max gives each
// row's normaliser, and the log-probabilities take one logarithm per row
// instead of one per value.
#pragma once

#include <cstdint>

#include "ggml.h"

namespace orlay {

// Whether log_soft_max takes its row form on x (contiguous F32): only then
// does it fill row_best.
bool log_soft_max_rows(const ggml_tensor* x);

// log(soft_max(x)) over x's first dimension. In the row form each row is
// (x - max) + log(p_max), p_max the largest soft-max value of the row (the
// inverse of its sum of exponentials): within float rounding of the exact
// value, finite where a value's exponential underflows; with row_best (host
// memory for ggml_nrows(x) values, alive until the graph has run) it also
// writes there each row's argmax_first of its log-probabilities, read while
// the row is in cache. Otherwise ggml's log of its soft-max.
ggml_tensor* log_soft_max(ggml_context* ctx, ggml_tensor* x, int32_t* row_best = nullptr);

}  // namespace orlay
