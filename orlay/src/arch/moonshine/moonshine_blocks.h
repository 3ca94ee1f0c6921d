// Graph pieces of the moonshine decoder that moonshine_streaming builds with
// too: a channels-first convolution, GELU and tanh, partial rotary positions on
// adjacent pairs, head padding for the attention kernels, attention over
// padded heads, and the gated SiLU feed-forward block.
#pragma once

#include <cstdint>

#include "ggml.h"

namespace orlay::moonshine {

// Rotated dimensions of a head: floor(head_dim x factor), made even.
int32_t rotary_dims(int32_t head_dim, float partial_rotary_factor);

// head_dim rounded up to a multiple of `multiple` (> 0), else head_dim.
int32_t padded_head_dim(int32_t head_dim, int32_t multiple);

// The head size an encoder's flash attention runs on: ggml's CPU kernel
// takes query tiles as matrix products only when the size is a multiple of
// its vector width, and otherwise walks the keys one at a time, several
// times slower over an encoder's frames. Zero padding leaves the result as
// it is. Without flash, `padded` as it is.
int32_t encoder_head_dim(int32_t padded, bool flash);

// A convolution without padding of x [T, C_in] by kernel [K, C_in, C_out]
// (F32 or F16, accumulated in F32): [C_out, T_out], channels first as the
// product gives them, so no transpose follows. NULL when they do not fit.
ggml_tensor* conv_channels_first(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride);

// Rotary positions on x [head_dim, H, n(, B)] with one position per token
// (`pos` I32 [n]): adjacent pairs (ggml's mode 0) over the first `n_dims`
// dimensions, the rest unrotated. n_dims 0 returns x.
ggml_tensor* rotary(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos, int32_t n_dims, float theta);

// Zero-pads the first dimension of a contiguous tensor to `padded`.
ggml_tensor* pad_heads(ggml_context* ctx, ggml_tensor* x, int32_t padded);

// Attention of q [hp, n, H] over k and v [hp, n_kv, H] (hp the padded head
// size, every tensor contiguous), with an F16 mask [n_kv, n] or none and the
// scale 1/sqrt(head_dim) of the unpadded size. The result is cropped back to
// head_dim and brought to [head_dim x H, n].
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                    int32_t head_dim, bool flash);

// fc2 (SiLU(gate) x value) (+ fc2_b), where fc1 x (+ fc1_b) holds the value
// in its first ffn_dim rows and the gate in the next ffn_dim.
ggml_tensor* decoder_ffn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* fc1_w, ggml_tensor* fc1_b,
                         ggml_tensor* fc2_w, ggml_tensor* fc2_b, int32_t ffn_dim);

}  // namespace orlay::moonshine
