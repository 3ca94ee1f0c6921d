// Products over a short contracted size (attention's head size): ggml's tiled
// kernel reduces each output's lanes on its own, which over 64 values costs
// about as much as the multiplying; this one keeps the outputs in registers
// and adds one contracted value at a time across 64 of them.
#pragma once

#include <cstdint>

#include "ggml.h"

namespace orlay {

// The longest contracted size the kernel takes; longer ones stay ggml's.
inline constexpr int64_t kShortContraction = 128;

// True when short_product takes its own kernel: graphs of this thread on the
// CPU only (set_host_activations), a host with AVX-512 or AVX2 (with FMA),
// F32 operands, a contracted size of at most kShortContraction, `b`'s rows
// contiguous, at least 16 rows of `a` and 4 of `b`.
bool short_product_applies(const ggml_tensor* a, const ggml_tensor* b);

// ggml_mul_mat(a, b): a [K, M, A2, A3], b [K, N, B2, B3] (B2 a multiple of
// A2, B3 of A3) give [M, N, B2, B3] F32. Where short_product_applies, one
// graph operation (after a contiguous copy of `a` only where its values are
// not adjacent) that lays out 64 rows of `a` at a time k-major and adds
// y[n][m] += b[n][k] a[m][k] in k order, 64 outputs of a row and 4 rows at a
// time: every output the same sum in the same order whatever the shapes, the
// threads or the batch. Elsewhere ggml_mul_mat.
ggml_tensor* short_product(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b);

}  // namespace orlay
