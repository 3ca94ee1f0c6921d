// Graph pieces that several model families build with: layer norm, a 1-D
// convolution as im2col plus one matrix product, multi-head attention over
// split heads and cache views, and naming.
#pragma once

#include <cstdint>

#include "ggml.h"

namespace orlay {

// ggml_norm(x, 1e-5) times `weight`, plus `bias` when given.
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias);

// One-dimensional convolution of `input` [L, C_in] with `kernel` [K, C_in,
// C_out]: [L_out, C_out]. An F16 kernel is multiplied in F32 precision.
ggml_tensor* conv1d_im2col(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int stride, int padding,
                           int dilation);

// Multi-head attention pieces of the encoder-decoder families.
// [width, T] -> a [head_dim, T, n_heads] view.
ggml_tensor* split_heads(ggml_context* ctx, ggml_tensor* x, int32_t head_dim, int32_t n_heads);
// Q [hd, Tq, H], K and V [hd, Tk, H], mask F16 [Tk, Tq] or null -> [hd H, Tq],
// scaled by 1/sqrt(hd); flash attention (F32 precision) or the plain form.
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                    int32_t head_dim, int32_t n_heads, bool flash);
// A [head_dim, n, n_heads] view of a one-dimensional cache whose rows are
// `width` values apart, starting at element `first`.
ggml_tensor* head_view(ggml_context* ctx, ggml_tensor* cache, int32_t head_dim, int64_t n, int32_t n_heads,
                       int32_t width, int64_t first);

// Sets the name when the tensor exists; returns it.
ggml_tensor* name_tensor(ggml_tensor* tensor, const char* name);

}  // namespace orlay
