// Matrix-vector products on the host, for decoder calls too small to be
// worth a graph: one weight row per output, F32 sums in a fixed order.
#pragma once

#include <cstdint>

#include "ggml.h"

namespace orlay {

// The sum of a[j] b[j] over n values: 16 partial sums, lane j % 16 adding its
// products in j order, then a fixed pairwise reduction.
float host_dot(const float* a, const float* b, int32_t n);

// y[i] = bias[i] + host_dot(w row i, x, cols) for i < rows (no bias where
// null); w holds `rows` rows of `cols` values.
void host_matvec(const float* w, const float* bias, const float* x, int32_t rows, int32_t cols, float* y);

// The same over F16 weights, widened as they are read (half the memory
// read): the same lanes and reduction, four rows at a time.
void host_matvec_f16(const ggml_fp16_t* w, const float* bias, const float* x, int32_t rows, int32_t cols, float* y);

}  // namespace orlay
