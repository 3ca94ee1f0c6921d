// Products of a weight matrix and many columns (an encoder's or a prefill's
// frames): ggml's tiled kernel sums each output along the contracted size in
// vector lanes, widening F16 weights and rounding the columns to F16 for
// every tile, then reduces the lanes. This one packs both operands into F32
// panels and keeps a 32 x 12 block of outputs in registers, adding one
// contracted value at a time.
#pragma once

#include <cstdint>

#include "ggml.h"

namespace orlay {

// Columns below this stay ggml's: packing the weights costs more than it
// saves on a few.
inline constexpr int64_t kPackedMinColumns = 48;
// Weight rows below this stay ggml's.
inline constexpr int64_t kPackedMinRows = 64;

// True when packed_product takes its own kernel: graphs of this thread on the
// CPU only (set_host_activations), a host with AVX-512 or AVX2 (FMA, F16C), `w` a 2-D F16 or F32
// matrix of at least kPackedMinRows rows, each contiguous, `x` F32 along its first dimension with at least
// kPackedMinColumns columns (ne1 * ne2 * ne3).
bool packed_product_applies(const ggml_tensor* w, const ggml_tensor* x);
// packed_product_applies(w, x) for a contiguous F32 `x` of `columns` columns
// of w's contracted size: whether columns a graph has yet to make (im2col's)
// should be made F32 for it.
bool packed_product_takes(const ggml_tensor* w, int64_t columns);

// ggml_mul_mat(w, x): w [K, M], x [K, N1, N2, N3] give [M, N1, N2, N3] F32.
// Where packed_product_applies, one graph operation in place of ggml's
// product (no more nodes or tensors): each thread widens 64 weight rows and
// lays out up to 288 columns at a time, 512 contracted values deep, in
// buffers of its own (704 KiB, made once per thread). Each output adds its K
// products in k order from zero, so a column gets the same bits alone and in
// a batch, on any thread count. The columns are not rounded to F16.
// Elsewhere ggml_mul_mat.
//
// With `bias` it is ggml_add(ggml_mul_mat(w, x), bias); a bias of M F32
// values is added as the sums are stored (the same bits as the add).
ggml_tensor* packed_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias = nullptr);

// packed_product(w, x) for a few of the `whole` columns a product would take
// together (a prompt's last row alone): the packed kernel wherever it would
// take all of them, so these columns get the bits they get among the others.
ggml_tensor* packed_product_among(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, int64_t whole);

#if QL_TEST_SEAMS
// As if no thread could make its buffers: the products read the operands as
// stored.
void packed_product_refuse_buffers_for_tests(bool refuse);
#endif

}  // namespace orlay
