// Convolution functions and small helpers shared by the encoder blocks.
#include "conformer/conv_ops.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/activations.h"
#include "core/env.h"
#include "core/log.h"
#include "core/short_tile.h"
#include "core/target_region.h"

namespace orlay::conformer {

namespace {

// Lets the convolutions below refuse a quantised kernel with a log line that names the caller,
// before they add an operation.
bool conv_kernel_type_ok(const ggml_tensor* kernel, const char* who) {
  if (kernel->type == GGML_TYPE_F32 || kernel->type == GGML_TYPE_F16) return true;
  engine_log(ORLAY_LOG_ERROR, "conformer %s: kernel type %s not supported (F32 or F16)", who,
             ggml_type_name(kernel->type));
  return false;
}

// Asks ggml for F32 accumulation when the weight is F16 and leaves other products alone. It
// returns the product itself, so it can wrap the call that makes it.
ggml_tensor* accumulate_f32(ggml_tensor* product, const ggml_tensor* weight) {
  if (weight->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(product, GGML_PREC_F32);
  return product;
}

// An F32 kernel comes back as it is, with no node added; only other types cost a cast in the
// graph.
ggml_tensor* f32_kernel(ggml_context* ctx, ggml_tensor* kernel) {
  return kernel->type == GGML_TYPE_F32 ? kernel : ggml_cast(ctx, kernel, GGML_TYPE_F32);
}

// The channel-major depthwise operation's stride and left padding, carried
// in its user-data word.
struct DepthwiseShape {
  int32_t stride = 1;
  int32_t left = 0;
};

// Puts `left` in the upper 32 bits and `stride` in the lower, so left 4 and stride 1 become
// 0x0000000400000001. The word is a value and must never be dereferenced; carrying the numbers
// this way means no record has to outlive graph building. Going through uint32_t keeps sign
// extension from spilling into the other half. It needs 64-bit pointers.
void* pack_shape(DepthwiseShape s) {
  return reinterpret_cast<void*>((static_cast<uintptr_t>(static_cast<uint32_t>(s.left)) << 32) |
                                 static_cast<uint32_t>(s.stride));
}

DepthwiseShape unpack_shape(const void* word) {
  const auto bits = reinterpret_cast<uintptr_t>(word);
  return {static_cast<int32_t>(bits & 0xffffffffu), static_cast<int32_t>(bits >> 32)};
}

#if defined(__x86_64__)
QL_TARGET_BEGIN("avx512f,fma")

// One output frame: y[c] = sum over taps j < n, in order, of taps[j][c]
// x[j][c] (both from the first tap inside the frames), 64 channels at a time.
void depthwise_frame(const float* taps, const float* x, int64_t c, int64_t n, float* y) {
  int64_t ch = 0;
  // Four registers hold the running sums of 64 channels across all taps, so y is written once per
  // block instead of once per tap.
  for (; ch + 64 <= c; ch += 64) {
    __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps(), s2 = _mm512_setzero_ps(), s3 = _mm512_setzero_ps();
    for (int64_t j = 0; j < n; ++j) {
      const float* k = taps + j * c + ch;
      const float* v = x + j * c + ch;
      s0 = _mm512_fmadd_ps(_mm512_loadu_ps(k), _mm512_loadu_ps(v), s0);
      s1 = _mm512_fmadd_ps(_mm512_loadu_ps(k + 16), _mm512_loadu_ps(v + 16), s1);
      s2 = _mm512_fmadd_ps(_mm512_loadu_ps(k + 32), _mm512_loadu_ps(v + 32), s2);
      s3 = _mm512_fmadd_ps(_mm512_loadu_ps(k + 48), _mm512_loadu_ps(v + 48), s3);
    }
    _mm512_storeu_ps(y + ch, s0);
    _mm512_storeu_ps(y + ch + 16, s1);
    _mm512_storeu_ps(y + ch + 32, s2);
    _mm512_storeu_ps(y + ch + 48, s3);
  }
  // The remaining channels go 16 at a time with a lane mask for a partial last step: for c = 70
  // the block above does 64 and one masked step does 6. Masked-off lanes are neither read nor
  // written, so the last frame's access stays within the buffers and the next output frame is not
  // overwritten.
  for (; ch < c; ch += 16) {
    const __mmask16 lanes = short_tile::first_lanes(c - ch);
    __m512 s = _mm512_setzero_ps();
    for (int64_t j = 0; j < n; ++j) {
      s = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(lanes, taps + j * c + ch), _mm512_maskz_loadu_ps(lanes, x + j * c + ch),
                          s);
    }
    _mm512_mask_storeu_ps(y + ch, lanes, s);
  }
}

QL_TARGET_END

QL_TARGET_BEGIN("avx2,fma,f16c")

// depthwise_frame on 8 lanes, 32 channels at a time: each output the same
// tap-ordered sum from zero, so the same bits.
void depthwise_frame_avx2(const float* taps, const float* x, int64_t c, int64_t n, float* y) {
  int64_t ch = 0;
  for (; ch + 32 <= c; ch += 32) {
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
    for (int64_t j = 0; j < n; ++j) {
      const float* k = taps + j * c + ch;
      const float* v = x + j * c + ch;
      s0 = _mm256_fmadd_ps(_mm256_loadu_ps(k), _mm256_loadu_ps(v), s0);
      s1 = _mm256_fmadd_ps(_mm256_loadu_ps(k + 8), _mm256_loadu_ps(v + 8), s1);
      s2 = _mm256_fmadd_ps(_mm256_loadu_ps(k + 16), _mm256_loadu_ps(v + 16), s2);
      s3 = _mm256_fmadd_ps(_mm256_loadu_ps(k + 24), _mm256_loadu_ps(v + 24), s3);
    }
    _mm256_storeu_ps(y + ch, s0);
    _mm256_storeu_ps(y + ch + 8, s1);
    _mm256_storeu_ps(y + ch + 16, s2);
    _mm256_storeu_ps(y + ch + 24, s3);
  }
  // The same tail handling on 8 lanes: for c = 70 two blocks of 32 leave one masked step of 6
  // channels. The masked store matters because the next row of y may belong to another thread.
  for (; ch < c; ch += 8) {
    const __m256i lanes = short_tile::first_lanes8(c - ch);
    __m256 s = _mm256_setzero_ps();
    for (int64_t j = 0; j < n; ++j) {
      s = _mm256_fmadd_ps(_mm256_maskload_ps(taps + j * c + ch, lanes), _mm256_maskload_ps(x + j * c + ch, lanes), s);
    }
    _mm256_maskstore_ps(y + ch, lanes, s);
  }
}

QL_TARGET_END
#endif

// dst [C, T_out, B] from x [C, T, B] and taps [C, K] (both contiguous F32):
// the threads share out the output frames.
void depthwise_task(ggml_tensor* dst, int ith, int nth, void* word) {
#if defined(__x86_64__)
  const ggml_tensor* x = dst->src[0];
  const ggml_tensor* taps = dst->src[1];
  const DepthwiseShape shape = unpack_shape(word);
  const int64_t c = x->ne[0];
  const int64_t t = x->ne[1];
  const int64_t k = taps->ne[1];
  const int64_t t_out = dst->ne[1];
  // Rows count the output frames of all utterances together, so a batch of short utterances is
  // shared out as evenly as one long one.
  const int64_t rows = t_out * dst->ne[2];
  const auto* w = static_cast<const float*>(taps->data);
  // The AVX2 version is the fallback without a further test: conv1d_depthwise_channels creates
  // this operation only when the host has one of the two instruction sets.
  const auto frame = host_avx512_fma() ? depthwise_frame : depthwise_frame_avx2;
  // Multiplying before dividing gives adjoining ranges that cover each row exactly once. Ten rows
  // on four threads are cut at 0, 2, 5, 7 and 10.
  for (int64_t row = rows * ith / nth; row < rows * (ith + 1) / nth; ++row) {
    const int64_t u = row / t_out;
    const int64_t o = row % t_out;
    const int64_t first = o * shape.stride - shape.left;  // the frame under tap 0
    // Taps that fall on padding would add zero, so they are skipped and no padded copy of x is
    // needed. With 9 taps, left 4, stride 1 and 100 frames, output 0 has first = -4 and uses taps
    // 4 to 8 on frames 0 to 4; output 99 has first = 95 and uses taps 0 to 4.
    const int64_t j0 = std::max<int64_t>(0, -first);
    const int64_t j1 = std::min<int64_t>(k, t - first);
    float* y = static_cast<float*>(dst->data) + row * c;
    // A window can lie wholly in the padding, as with 3 taps and left 5 at output 0. The output
    // must still be written, since dst holds no defined values beforehand.
    if (j1 <= j0) {
      std::fill(y, y + c, 0.0f);
      continue;
    }
    // The start in x is frame first + j0 of utterance u, whose frames begin at u · t. Clipping
    // against t, not the whole buffer, keeps a window from reaching into the next utterance.
    frame(w + j0 * c, static_cast<const float*>(x->data) + (u * t + first + j0) * c, c, j1 - j0, y);
  }
#else
  (void)dst;
  (void)ith;
  (void)nth;
  (void)word;
#endif
}

}  // namespace

// For time-major x [T, C, B]: the [1, C, 1] shape makes one value per channel broadcast over
// frames and utterances.
ggml_tensor* scale_shift(ggml_context* ctx, ggml_tensor* x, ggml_tensor* scale, ggml_tensor* shift) {
  const int64_t c = x->ne[1];
  ggml_tensor* y = ggml_mul(ctx, x, ggml_reshape_3d(ctx, scale, 1, c, 1));
  return ggml_add(ctx, y, ggml_reshape_3d(ctx, shift, 1, c, 1));
}

// Time-major [T, C, B] to [T_out, C, B]. One utterance goes through im2col and a matrix product in
// the kernel's own type; a batch goes through ggml's direct kernel in F32.
ggml_tensor* conv1d_depthwise(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int padding,
                              int dilation) {
  if (!ctx || !kernel || !x) return nullptr;
  if (!conv_kernel_type_ok(kernel, "conv1d_depthwise")) return nullptr;
  const int64_t k = kernel->ne[0];
  const int64_t c = x->ne[1];
  const int64_t t_out = conv_out_size(x->ne[0], k, stride, padding, dilation);
  // Only the first dimension and the total count are checked, so the kernel may be stored [K, C],
  // [K, 1, C] or [K, 1, 1, C].
  if (ggml_nelements(kernel) != k * c || x->ne[3] != 1 || t_out < 1) {
    engine_log(ORLAY_LOG_ERROR, "conformer conv1d_depthwise: kernel of %lld values (K=%lld) does not fit input [%lld, %lld, %lld]",
               static_cast<long long>(ggml_nelements(kernel)), static_cast<long long>(k),
               static_cast<long long>(x->ne[0]), static_cast<long long>(c), static_cast<long long>(x->ne[2]));
    return nullptr;
  }
  const int64_t b = x->ne[2];
  if (b == 1) {
    ggml_tensor* kern = ggml_reshape_3d(ctx, kernel, k, 1, c);
    // Channels take the batch position of a one-channel signal, so each is unfolded by itself into
    // columns [K, T_out, C].
    ggml_tensor* in = ggml_reshape_3d(ctx, ggml_is_contiguous(x) ? x : ggml_cont(ctx, x), x->ne[0], 1, c);
    ggml_tensor* cols = ggml_im2col(ctx, kern, in, stride, 0, padding, 0, dilation, 0, false, kernel->type);
    // The matrix product pairs the third dimension, so each channel's kernel meets only its own
    // columns. With the columns as first operand, T_out comes out innermost, ready for the
    // reshape.
    ggml_tensor* y = accumulate_f32(ggml_mul_mat(ctx, cols, kern), kernel);  // [T_out, 1, C]
    return ggml_reshape_3d(ctx, y, t_out, c, 1);
  }
  ggml_tensor* kern = ggml_reshape_4d(ctx, f32_kernel(ctx, kernel), k, 1, 1, c);
  ggml_tensor* in = ggml_reshape_4d(ctx, ggml_is_contiguous(x) ? x : ggml_cont(ctx, x), x->ne[0], 1, c, b);
  ggml_tensor* y = ggml_conv_2d_dw_direct(ctx, kern, in, stride, 1, padding, 0, dilation, 1);
  return ggml_reshape_3d(ctx, y, t_out, c, b);
}

ggml_tensor* conv1d_depthwise_channels(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride,
                                       int padding) {
  return conv1d_depthwise_channels(ctx, kernel, x, stride, padding, padding);
}

// Channel-major [C, T, B] to [C, T_out, B] by one of three routes: the custom operation running
// depthwise_task, ggml's direct kernel over a channel-major view, or the frame-major kernel for
// shapes that view cannot express. Unlike ggml's convolution it accepts different padding on the
// two sides.
ggml_tensor* conv1d_depthwise_channels(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int left,
                                       int right) {
  if (!ctx || !kernel || !x) return nullptr;
  if (!conv_kernel_type_ok(kernel, "conv1d_depthwise_channels")) return nullptr;
  const int64_t c = x->ne[0];
  const int64_t t = x->ne[1];
  const int64_t b = x->ne[2];
  const int64_t k = kernel->ne[0];
  const int64_t span = t + left + right - k;
  // The sign of span is tested before dividing because integer division truncates towards zero:
  // span -1 at stride 2 would otherwise give 0 + 1 = 1 frame. With T = 100, 4 frames of padding on
  // each side, K = 9 and stride 2, span is 99 and the result is 50 frames.
  const int64_t t_out = stride >= 1 && span >= 0 ? span / stride + 1 : 0;
  if (x->type != GGML_TYPE_F32 || c < 1 || k < 1 || ggml_nelements(kernel) != k * c || !ggml_is_contiguous(kernel) ||
      x->ne[3] != 1 || left < 0 || right < 0 || t_out < 1) {
    engine_log(ORLAY_LOG_ERROR,
               "conformer conv1d_depthwise_channels: kernel of %lld values (K=%lld) does not fit input [%lld, %lld, %lld]",
               static_cast<long long>(ggml_nelements(kernel)), static_cast<long long>(k), static_cast<long long>(c),
               static_cast<long long>(t), static_cast<long long>(b));
    return nullptr;
  }
  // depthwise_task finds a frame by multiplying its index by C, and the views below assume the
  // same packing, so gaps must be removed first.
  if (!ggml_is_contiguous(x)) x = ggml_cont(ctx, x);
  // The taps as [K][C]: each tap scales a vector of channels.
  ggml_tensor* taps = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, f32_kernel(ctx, kernel), k, c)));
  if (host_activations() && (host_avx512_fma() || host_avx2_fma())) {
    ggml_tensor* args[2] = {x, taps};
    // depthwise_task reads x as source 0 and the taps as source 1, so the order of args is fixed.
    // The right padding is not passed on: t_out already includes it, and the task clips windows at
    // the last frame.
    return ggml_custom_4d(ctx, GGML_TYPE_F32, c, t_out, b, 1, args, 2, depthwise_task, GGML_N_TASKS_MAX,
                          pack_shape({stride, left}));
  }
  int padding = left;
  // ggml's convolution pads both ends alike, so unequal contexts are written out as zero frames
  // and the convolution itself then pads nothing.
  if (left != right) {
    x = ggml_pad_ext(ctx, x, 0, 0, left, right, 0, 0, 0, 0);
    padding = 0;
  }
  const int64_t t_in = x->ne[1];
  const size_t es = ggml_element_size(x);
  // The view below gives W a stride of two elements. That lies strictly between C's stride of one
  // and H's stride of C elements only from C = 3 on.
  if (c < 3 || t_in < 2) {
    // Too few channels to pass as channel-major, or a single frame (ggml then
    // reads the view in its other layout): through the frame-major kernel.
    ggml_tensor* in = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));  // [T, C, B]
    ggml_tensor* kern = ggml_reshape_4d(ctx, f32_kernel(ctx, kernel), k, 1, 1, c);
    ggml_tensor* y = ggml_conv_2d_dw_direct(ctx, kern, ggml_reshape_4d(ctx, in, t_in, 1, c, b), stride, 1, padding, 0,
                                            1, 1);
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, y, t_out, c, b), 1, 0, 2, 3));
  }
  // ggml reads [W, H, C, B] as channel-major when C has the smallest stride
  // and W's lies between C's and H's: the frames go in H (threads split H),
  // W is one column whose stride is never read.
  ggml_tensor* in = ggml_permute(ctx, ggml_view_4d(ctx, x, c, 1, t_in, b, 2 * es, x->nb[1], x->nb[2], 0), 2, 0, 1, 3);
  // The kernel as [1, K, 1, C] over values stored [K][C].
  ggml_tensor* kern = ggml_permute(ctx, ggml_reshape_4d(ctx, taps, c, 1, 1, k), 3, 0, 2, 1);
  // Time runs along the height in this view, so stride and padding go into the second of each pair
  // of arguments.
  ggml_tensor* y = ggml_conv_2d_dw_direct(ctx, kern, in, 1, stride, 0, padding, 1, 1);  // [1, T_out, C, B]
  // The values already lie with channels innermost, so a view with packed strides relabels them as
  // [C, T_out, B] without a copy.
  return ggml_view_3d(ctx, y, c, t_out, b, static_cast<size_t>(c) * es, static_cast<size_t>(c * t_out) * es, 0);
}

// Despite its name it convolves over both width and height of [W, H, C, B], with a separate
// stride, padding and dilation for each. The kernel must be [kw, kh, 1, C], one filter per
// channel.
ggml_tensor* conv1d_depthwise_direct(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int s0, int s1, int p0,
                                     int p1, int d0, int d1) {
  if (!ctx || !kernel || !x) return nullptr;
  if (kernel->ne[2] != 1 || kernel->ne[3] != x->ne[2] || conv_out_size(x->ne[0], kernel->ne[0], s0, p0, d0) < 1 ||
      conv_out_size(x->ne[1], kernel->ne[1], s1, p1, d1) < 1) {
    engine_log(ORLAY_LOG_ERROR,
               "conformer conv_2d_dw_direct: kernel [%lld, %lld, %lld, %lld] does not fit input [%lld, %lld, %lld]",
               static_cast<long long>(kernel->ne[0]), static_cast<long long>(kernel->ne[1]),
               static_cast<long long>(kernel->ne[2]), static_cast<long long>(kernel->ne[3]),
               static_cast<long long>(x->ne[0]), static_cast<long long>(x->ne[1]), static_cast<long long>(x->ne[2]));
    return nullptr;
  }
  return ggml_conv_2d_dw_direct(ctx, f32_kernel(ctx, kernel), x, s0, s1, p0, p1, d0, d1);
}

ggml_tensor* conv2d_depthwise_im2col(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int s0, int s1, int p0,
                                     int p1, int d0, int d1) {
  if (!ctx || !kernel || !x) return nullptr;
  if (!conv_kernel_type_ok(kernel, "conv2d_depthwise_im2col")) return nullptr;
  const int64_t kw = kernel->ne[0];
  const int64_t kh = kernel->ne[1];
  const int64_t c = x->ne[2];
  const int64_t b = x->ne[3];
  const int64_t w_out = conv_out_size(x->ne[0], kw, s0, p0, d0);
  const int64_t h_out = conv_out_size(x->ne[1], kh, s1, p1, d1);
  if (kernel->ne[2] != 1 || kernel->ne[3] != c || w_out < 1 || h_out < 1) {
    engine_log(ORLAY_LOG_ERROR,
               "conformer conv2d_depthwise_im2col: kernel [%lld, %lld, %lld, %lld] does not fit input [%lld, %lld, %lld]",
               static_cast<long long>(kw), static_cast<long long>(kh), static_cast<long long>(kernel->ne[2]),
               static_cast<long long>(kernel->ne[3]), static_cast<long long>(x->ne[0]),
               static_cast<long long>(x->ne[1]), static_cast<long long>(c));
    return nullptr;
  }
  // Every channel of every utterance becomes a one-channel image, C · B in all, so im2col unfolds
  // each separately.
  ggml_tensor* in = ggml_reshape_4d(ctx, ggml_is_contiguous(x) ? x : ggml_cont(ctx, x), x->ne[0], x->ne[1], 1, c * b);
  ggml_tensor* cols = ggml_im2col(ctx, kernel, in, s0, s1, p0, p1, d0, d1, true, kernel->type);
  // Splits the folded dimension into C and B again, so that the product below pairs each channel
  // with its own kernel and repeats that kernel over the batch.
  cols = ggml_reshape_4d(ctx, cols, kw * kh, w_out * h_out, c, b);
  ggml_tensor* kern = ggml_reshape_4d(ctx, kernel, kw * kh, 1, c, 1);
  ggml_tensor* y = accumulate_f32(ggml_mul_mat(ctx, kern, cols), kernel);  // [1, W_out·H_out, C, B]
  return ggml_reshape_4d(ctx, y, w_out, h_out, c, b);
}

// An ordinary convolution as one matrix product: each output position becomes a column of kw · kh
// · c_in inputs, and each output channel a row of as many weights. Input and output are [W, H, C,
// B].
ggml_tensor* conv2d_im2col(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int s0, int s1, int p0, int p1,
                           int d0, int d1) {
  if (!ctx || !kernel || !x) return nullptr;
  if (!conv_kernel_type_ok(kernel, "conv2d_im2col")) return nullptr;
  const int64_t kw = kernel->ne[0];
  const int64_t kh = kernel->ne[1];
  const int64_t c_in = kernel->ne[2];
  const int64_t c_out = kernel->ne[3];
  const int64_t b = x->ne[3];
  const int64_t w_out = conv_out_size(x->ne[0], kw, s0, p0, d0);
  const int64_t h_out = conv_out_size(x->ne[1], kh, s1, p1, d1);
  if (x->ne[2] != c_in || w_out < 1 || h_out < 1) {
    engine_log(ORLAY_LOG_ERROR, "conformer conv2d_im2col: kernel [%lld, %lld, %lld, %lld] does not fit input [%lld, %lld, %lld]",
               static_cast<long long>(kw), static_cast<long long>(kh), static_cast<long long>(c_in),
               static_cast<long long>(c_out), static_cast<long long>(x->ne[0]), static_cast<long long>(x->ne[1]),
               static_cast<long long>(x->ne[2]));
    return nullptr;
  }
  const int64_t taps = kw * kh * c_in;
  ggml_tensor* cols = ggml_im2col(ctx, kernel, x, s0, s1, p0, p1, d0, d1, true, GGML_TYPE_F32);
  cols = ggml_reshape_2d(ctx, cols, taps, w_out * h_out * b);
  // The columns are F32, so the kernel joins them in F32.
  ggml_tensor* kmat = ggml_reshape_2d(ctx, f32_kernel(ctx, kernel), taps, c_out);
  ggml_tensor* y = tap_product(ctx, cols, kmat);  // [W_out·H_out·B, C_out]
  // For a single utterance the product already runs over width, height and then channels, so the
  // reshape is enough.
  if (b == 1) return ggml_reshape_4d(ctx, y, w_out, h_out, c_out, 1);
  y = ggml_reshape_4d(ctx, y, w_out, h_out, b, c_out);
  // In a batch the utterances lie inside the channels, as [W, H, B, C]. Swapping the last two
  // dimensions restores the usual order, and the copy makes the result contiguous for callers that
  // reshape it.
  return ggml_cont(ctx, ggml_permute(ctx, y, 0, 1, 3, 2));
}

// The same convolution as conv2d_im2col at dilation 1, but with channels innermost in the result,
// [C_out, W, H, B], and the bias folded into the product.
ggml_tensor* conv2d_im2col_channels(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* bias, ggml_tensor* x, int s0,
                                    int s1, int p0, int p1) {
  if (!ctx || !kernel || !x) return nullptr;
  if (!conv_kernel_type_ok(kernel, "conv2d_im2col_channels")) return nullptr;
  const int64_t kw = kernel->ne[0];
  const int64_t kh = kernel->ne[1];
  const int64_t c_in = kernel->ne[2];
  const int64_t c_out = kernel->ne[3];
  const int64_t b = x->ne[3];
  const int64_t w_out = conv_out_size(x->ne[0], kw, s0, p0, 1);
  const int64_t h_out = conv_out_size(x->ne[1], kh, s1, p1, 1);
  // The bias is later reshaped and joined to the F32 taps, and ggml joins only tensors of one
  // type; hence the type and contiguity tests.
  if (x->ne[2] != c_in || x->type != GGML_TYPE_F32 || w_out < 1 || h_out < 1 ||
      (bias && (bias->type != GGML_TYPE_F32 || ggml_nelements(bias) != c_out || !ggml_is_contiguous(bias)))) {
    engine_log(ORLAY_LOG_ERROR,
               "conformer conv2d_im2col_channels: kernel [%lld, %lld, %lld, %lld] does not fit input [%lld, %lld, %lld]",
               static_cast<long long>(kw), static_cast<long long>(kh), static_cast<long long>(c_in),
               static_cast<long long>(c_out), static_cast<long long>(x->ne[0]), static_cast<long long>(x->ne[1]),
               static_cast<long long>(x->ne[2]));
    return nullptr;
  }
  const int64_t taps = kw * kh * c_in;
  const int64_t positions = w_out * h_out * b;
  ggml_tensor* cols = ggml_im2col(ctx, kernel, x, s0, s1, p0, p1, 1, 1, true, GGML_TYPE_F32);
  cols = ggml_reshape_2d(ctx, cols, taps, positions);
  // [C_out, taps]: each tap scales a vector of output channels.
  ggml_tensor* per_tap = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, f32_kernel(ctx, kernel), taps, c_out)));
  // A 3 x 3 kernel on one input channel has 9 taps and gets a tenth whose input is 1 at every
  // position, so the product adds bias · 1 to each output.
  if (bias) {
    // The bias as one more tap over a column of ones: the columns written
    // into ones (ggml's concat moves one value at a time).
    ggml_tensor* ones = ggml_fill(ctx, ggml_new_tensor_1d(ctx, GGML_TYPE_F32, (taps + 1) * positions), 1.0f);
    ones = ggml_reshape_2d(ctx, ones, taps + 1, positions);
    // Rows of `ones` are one element longer than the columns; stepping by its row stride leaves
    // the last element of each row at 1.
    cols = ggml_set_2d_inplace(ctx, ones, cols, ones->nb[1], 0);
    // The bias must come last among the taps to line up with the element left at 1.
    per_tap = ggml_concat(ctx, per_tap, ggml_reshape_2d(ctx, bias, c_out, 1), 1);
  }
  // A sum of scaled channel vectors per position: few taps make a poor dot
  // product (one horizontal sum per output) but a good outer product.
  ggml_tensor* y = ggml_out_prod(ctx, per_tap, ggml_transpose(ctx, cols));  // [C_out, W_out·H_out·B]
  // im2col orders positions by width, then height, then utterance, so splitting the second
  // dimension needs no reordering.
  return ggml_reshape_4d(ctx, y, c_out, w_out, h_out, b);
}

// Takes and returns channel-major [C, W, H, B], so it can follow conv2d_im2col_channels without a
// transpose.
ggml_tensor* conv2d_depthwise_channels(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int s0, int s1, int p0,
                                       int p1) {
  if (!ctx || !kernel || !x) return nullptr;
  if (!conv_kernel_type_ok(kernel, "conv2d_depthwise_channels")) return nullptr;
  const int64_t c = x->ne[0];
  const int64_t w = x->ne[1];
  const int64_t h = x->ne[2];
  const int64_t b = x->ne[3];
  const int64_t kw = kernel->ne[0];
  const int64_t kh = kernel->ne[1];
  const int64_t w_out = conv_out_size(w, kw, s0, p0, 1);
  const int64_t h_out = conv_out_size(h, kh, s1, p1, 1);
  if (x->type != GGML_TYPE_F32 || kernel->ne[2] != 1 || kernel->ne[3] != c || !ggml_is_contiguous(kernel) ||
      w_out < 1 || h_out < 1) {
    engine_log(ORLAY_LOG_ERROR,
               "conformer conv2d_depthwise_channels: kernel [%lld, %lld, %lld, %lld] does not fit input [%lld, %lld, %lld]",
               static_cast<long long>(kw), static_cast<long long>(kh), static_cast<long long>(kernel->ne[2]),
               static_cast<long long>(kernel->ne[3]), static_cast<long long>(c), static_cast<long long>(w),
               static_cast<long long>(h));
    return nullptr;
  }
  if (!ggml_is_contiguous(x)) x = ggml_cont(ctx, x);
  // With one channel the strides of C and W are equal, and with one column those of W and H are,
  // so strides no longer tell the layouts apart.
  if (c < 2 || w < 2) {
    // ggml reads such a view in its other layout: through the frame-major kernel.
    ggml_tensor* in = ggml_cont(ctx, ggml_permute(ctx, x, 2, 0, 1, 3));  // [W, H, C, B]
    ggml_tensor* y = ggml_conv_2d_dw_direct(ctx, f32_kernel(ctx, kernel), in, s0, s1, p0, p1, 1, 1);
    return ggml_cont(ctx, ggml_permute(ctx, y, 1, 2, 0, 3));
  }
  const size_t es = ggml_element_size(x);
  // [W, H, C, B] with C's stride the smallest: ggml's channel-vector kernel.
  ggml_tensor* in = ggml_permute(ctx, x, 2, 0, 1, 3);
  // The kernel's taps as [kh][kw][C], viewed [kw, kh, 1, C].
  ggml_tensor* taps = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, f32_kernel(ctx, kernel), kw * kh, c)));
  // The permutation sends C to the last place, the unit dimension to the third, and kw and kh to
  // the front; the values stay in place with the channels of one tap side by side.
  ggml_tensor* kern = ggml_permute(ctx, ggml_reshape_4d(ctx, taps, c, 1, kw, kh), 3, 2, 0, 1);
  ggml_tensor* y = ggml_conv_2d_dw_direct(ctx, kern, in, s0, s1, p0, p1, 1, 1);  // channels innermost in memory
  return ggml_view_4d(ctx, y, c, w_out, h_out, b, static_cast<size_t>(c) * es, static_cast<size_t>(c * w_out) * es,
                      static_cast<size_t>(c * w_out * h_out) * es, 0);
}

// Shifts row i of the [n, m] scores left by m - 1 - i places using reshapes instead of indexing.
// For n = 3 and m = 2, rows a0 a1 a2 and b0 b1 b2 become 0 a0 a1 a2 0 b0 b1 b2 once padded;
// dropping the first m = 2 values leaves a1 a2 0 and b0 b1 b2. The cells a row is shifted out of
// hold the padding zero and values of the next row, so they carry no score of their own.
ggml_tensor* shaw_rel_shift(ggml_context* ctx, ggml_tensor* x) {
  if (!ctx || !x) return nullptr;
  const int64_t n = x->ne[0];
  const int64_t m = x->ne[1];
  const int64_t a = x->ne[2];
  const int64_t b = x->ne[3];
  ggml_tensor* zero = ggml_fill(ctx, ggml_new_tensor_4d(ctx, x->type, 1, m, a, b), 0.0f);
  ggml_tensor* padded = ggml_concat(ctx, zero, ggml_is_contiguous(x) ? x : ggml_cont(ctx, x), 0);  // [n + 1, m, a, b]
  ggml_tensor* as_rows = ggml_reshape_4d(ctx, padded, m, n + 1, a, b);
  const size_t es = ggml_element_size(as_rows);
  ggml_tensor* dropped = ggml_view_4d(ctx, as_rows, m, n, a, b, as_rows->nb[1], as_rows->nb[2], as_rows->nb[3],
                                      static_cast<size_t>(m) * es);
  // The view skips m values at the start of each [m, n + 1] slice, which leaves gaps between
  // slices; the copy closes them so the reshape is allowed.
  return ggml_reshape_4d(ctx, ggml_cont(ctx, dropped), n, m, a, b);
}

// The forcing-on variable is looked at first, so it wins when both are set. A null name skips that
// test.
bool env_tristate(const char* force_on, const char* force_off, bool fallback) {
  if (force_on && env_flag(force_on)) return true;
  if (force_off && env_flag(force_off)) return false;
  return fallback;
}

// Direct products are the default except when the backend's name contains "Vulkan", matched with
// that capitalisation; a null name counts as another backend. Either environment variable
// overrides the default.
bool use_direct_pointwise_conv(const char* backend_name) {
  const bool not_vulkan = !(backend_name && std::strstr(backend_name, "Vulkan"));
  return env_tristate("ORLAY_CONV_DIRECT_PW", "ORLAY_CONV_NO_DIRECT_PW", not_vulkan);
}

}  // namespace orlay::conformer
