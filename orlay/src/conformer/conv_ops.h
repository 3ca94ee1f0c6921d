// Convolution functions and small graph helpers of the encoder blocks. Every
// function only adds operations to a graph under construction and returns the
// result; shapes are ggml-style, innermost first. One-dimensional inputs are
// time-major [T, C, B].
#pragma once

#include "core/graph_blocks.h"
#include "ggml.h"

namespace orlay::conformer {

using orlay::conv1d_im2col;
using orlay::conv_out_size;
using orlay::layer_norm;
using orlay::name_tensor;

// x [T, C, B] times scale[C] plus shift[C], broadcast along dimension 1.
ggml_tensor* scale_shift(ggml_context* ctx, ggml_tensor* x, ggml_tensor* scale, ggml_tensor* shift);

// Depthwise: kernel [K, 1, C], x [T, C, B] -> [T_out, C, B]. One utterance
// through im2col and one product per channel, several through ggml's direct
// depthwise kernel.
ggml_tensor* conv1d_depthwise(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int padding,
                              int dilation);
// Depthwise over channel-major frames: kernel of K x C values (K taps per
// channel, taps fastest), x [C, T, B] -> [C, T_out, B], contiguous, with
// `left` and `right` zero frames around x (taps over them are skipped). The
// channels are read as vectors and the frames split across threads: on the
// host with AVX-512 or AVX2 by one operation of ours that adds each output's taps in
// order from zero, elsewhere by ggml's direct kernel.
ggml_tensor* conv1d_depthwise_channels(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int left,
                                       int right);
// The same with `padding` zero frames on both sides.
ggml_tensor* conv1d_depthwise_channels(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride,
                                       int padding);
// ggml's direct depthwise 2-D convolution with the kernel made F32 first:
// kernel [kw, kh, 1, C], x [W, H, C, B] -> [W_out, H_out, C, B].
ggml_tensor* conv1d_depthwise_direct(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int s0, int s1, int p0,
                                     int p1, int d0, int d1);
// Depthwise 2-D through im2col: kernel [kw, kh, 1, C], x [W, H, C, B].
ggml_tensor* conv2d_depthwise_im2col(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int s0, int s1, int p0,
                                     int p1, int d0, int d1);
// Full 2-D through im2col (F32 columns): kernel [kw, kh, C_in, C_out],
// x [W, H, C_in, B] -> [W_out, H_out, C_out, B].
ggml_tensor* conv2d_im2col(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int s0, int s1, int p0, int p1,
                           int d0, int d1);

// Channels innermost: kernel [kw, kh, C_in, C_out], optional F32 bias
// [C_out], x [W, H, C_in, B] -> [C_out, W_out, H_out, B], from F32 columns.
ggml_tensor* conv2d_im2col_channels(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* bias, ggml_tensor* x, int s0,
                                    int s1, int p0, int p1);
// Depthwise 2-D over channels-innermost input: kernel [kw, kh, 1, C],
// x [C, W, H, B] -> [C, W_out, H_out, B], contiguous, through ggml's direct
// kernel reading the channels as vectors.
ggml_tensor* conv2d_depthwise_channels(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int s0, int s1, int p0,
                                       int p1);

// The zero-column relative shift of block attention: for x [n, m, a, b] with
// n = 2m - 1, result(j, i) = x(j - i + m - 1, i) for j < m.
ggml_tensor* shaw_rel_shift(ggml_context* ctx, ggml_tensor* x);

// True when `force_on` is set, else false when `force_off` is set, else
// `fallback` (set: present, not empty, not beginning with '0').
bool env_tristate(const char* force_on, const char* force_off, bool fallback);
// Conv-module pointwise convolutions as plain matrix products: forced by
// ORLAY_CONV_DIRECT_PW / ORLAY_CONV_NO_DIRECT_PW, else everywhere but Vulkan.
bool use_direct_pointwise_conv(const char* backend_name);

}  // namespace orlay::conformer
