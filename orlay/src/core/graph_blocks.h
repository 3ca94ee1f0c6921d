// Graph pieces that several model families build with: layer norm, a 1-D
// convolution as im2col plus one matrix product, multi-head attention over
// split heads and cache views, and naming.
#pragma once

#include <cstdint>

#include "ggml.h"

namespace orlay {

// ggml_norm(x, eps) times `weight`, plus `bias` when given.
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias, float eps = 1e-5f);

// Output length of a one-dimensional convolution; < 1 when nothing fits.
int64_t conv_out_size(int64_t in, int64_t kernel, int stride, int padding, int dilation);

// ggml_mul_mat(a, b) over an inner size (ne0) of a few taps: where it is no
// multiple of 16, both sides are made F32 and padded with zeros to one, so
// the product runs on ggml's tiled kernel instead of one short dot product
// per output. The zeros leave the sums as they are.
ggml_tensor* tap_product(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b);

// One-dimensional convolution through im2col and one matrix product: kernel
// [K, C_in, C_out] (F32 or F16, accumulated in F32), input [T, C_in, B] ->
// [T_out, C_out, B]. Where the packed product takes the kernel, the columns
// are F32 and it makes the sums. NULL with one error line when they do not
// fit.
ggml_tensor* conv1d_im2col(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int stride, int padding,
                           int dilation);

// Multi-head attention pieces of the encoder-decoder families.
// [width, T] -> a [head_dim, T, n_heads] view.
ggml_tensor* split_heads(ggml_context* ctx, ggml_tensor* x, int32_t head_dim, int32_t n_heads);
// Q [hd, Tq, H], K and V [hd, Tk, H], mask F16 [Tk, Tq] or null -> [hd H, Tq],
// scaled by 1/sqrt(hd); flash attention (the host kernel where it applies,
// else ggml's at F32 precision) or the plain form.
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                    int32_t head_dim, int32_t n_heads, bool flash);
// A [head_dim, n, n_heads] view of a one-dimensional cache whose rows are
// `width` values apart, starting at element `first`.
ggml_tensor* head_view(ggml_context* ctx, ggml_tensor* cache, int32_t head_dim, int64_t n, int32_t n_heads,
                       int32_t width, int64_t first);

// ggml's CPU kernels take their matrix-product roads (tinyBLAS for F32 and
// F16 products, flash attention's query tiles) only when the contracted or
// head size is a multiple of the vector width, and otherwise reduce one
// element at a time, several times slower. 16 floats: AVX-512's width, a
// multiple of AVX2's and NEON's.
constexpr int64_t kVectorFloats = 16;
// n rounded up to a multiple of kVectorFloats (n itself when n < 1).
int64_t vector_multiple(int64_t n);
// Zero-pads the first dimension of a contiguous tensor to `n` (the pad kernel
// reads F32: other types are cast first); x itself when it is as long.
ggml_tensor* pad_first_dim(ggml_context* ctx, ggml_tensor* x, int64_t n);

// Sets the name when the tensor and the name exist; returns the tensor.
ggml_tensor* name_tensor(ggml_tensor* tensor, const char* name);

}  // namespace orlay
