/*
 * Adds the nodes of common model pieces to a ggml graph; the numbers are worked out later, when
 * the graph is computed. A convolution unfolds its input into columns of taps and becomes one
 * matrix product, whose operand order is chosen to suit ggml's kernels. Attention takes its
 * operands in the per-head layout that split_heads makes from a projection and head_view cuts from
 * a cache.
 */
#include "core/graph_blocks.h"

#include <cmath>

#include "core/host_attention.h"
#include "core/log.h"
#include "core/packed_product.h"
#include "core/short_product.h"

namespace orlay {

ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias, float eps) {
  ggml_tensor* y = ggml_norm(ctx, x, eps);
  if (weight != nullptr) y = ggml_mul(ctx, y, weight);
  if (bias != nullptr) y = ggml_add(ctx, y, bias);
  return y;
}

// 100 inputs with kernel 3, stride 2, padding 1 and dilation 1 give span = 100 + 2 - 2 - 1 = 99
// and 99 / 2 + 1 = 50 outputs.
int64_t conv_out_size(int64_t in, int64_t kernel, int stride, int padding, int dilation) {
  if (stride < 1 || dilation < 1 || padding < 0 || kernel < 1) return 0;
  const int64_t span = in + 2 * static_cast<int64_t>(padding) - static_cast<int64_t>(dilation) * (kernel - 1) - 1;
  // Must come before the division, which truncates towards zero: -1 / 2 + 1 would report one
  // output where none fits.
  if (span < 0) return 0;
  return span / stride + 1;
}

ggml_tensor* tap_product(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b) {
  const int64_t k = a->ne[0];
  const int64_t padded = vector_multiple(k);
  if (padded == k) return ggml_mul_mat(ctx, a, b);
  // Padding needs a contiguous tensor, so a view with gaps or swapped dimensions is copied first.
  const auto widen = [&](ggml_tensor* t) {
    return pad_first_dim(ctx, ggml_is_contiguous(t) ? t : ggml_cont(ctx, t), padded);
  };
  return ggml_mul_mat(ctx, widen(a), widen(b));
}

ggml_tensor* conv1d_im2col(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int stride, int padding,
                           int dilation) {
  if (ctx == nullptr || kernel == nullptr || input == nullptr) return nullptr;
  if (kernel->type != GGML_TYPE_F32 && kernel->type != GGML_TYPE_F16) {
    engine_log(ORLAY_LOG_ERROR, "conv1d_im2col: kernel type %s not supported (F32 or F16)", ggml_type_name(kernel->type));
    return nullptr;
  }
  const int64_t k = kernel->ne[0];
  const int64_t c_in = kernel->ne[1];
  const int64_t c_out = kernel->ne[2];
  const int64_t t_out = conv_out_size(input->ne[0], k, stride, padding, dilation);
  if (kernel->ne[3] != 1 || input->ne[1] != c_in || input->ne[3] != 1 || t_out < 1) {
    engine_log(ORLAY_LOG_ERROR, "conv1d_im2col: kernel [%lld, %lld, %lld] does not fit input [%lld, %lld, %lld]",
               static_cast<long long>(k), static_cast<long long>(c_in), static_cast<long long>(c_out),
               static_cast<long long>(input->ne[0]), static_cast<long long>(input->ne[1]),
               static_cast<long long>(input->ne[2]));
    return nullptr;
  }
  const int64_t b = input->ne[2];
  // Each filter becomes one row of K x C_in taps, in the order im2col lays out a column. A kernel
  // of 3 over 80 channels gives 240 taps, already a multiple of 16.
  ggml_tensor* kmat = ggml_reshape_2d(ctx, kernel, k * c_in, c_out);
  if (packed_product_takes(kmat, t_out * b)) {
    // F32 columns for the packed product: [C_out, T_out, B], then frames first.
    ggml_tensor* cols = ggml_im2col(ctx, kernel, input, stride, 0, padding, 0, dilation, 0, false, GGML_TYPE_F32);
    // The transpose is only a view; the copy makes the result contiguous with frames first.
    return ggml_cont(ctx, ggml_transpose(ctx, packed_product(ctx, kmat, cols)));
  }
  ggml_tensor* cols = ggml_im2col(ctx, kernel, input, stride, 0, padding, 0, dilation, 0, false, kernel->type);
  // ggml's tiled product wants its first operand's row count a multiple of
  // 4 and the taps a multiple of 16 (few taps are padded in the product): the
  // frames first only where they are such a count, else the kernel's rows.
  const bool frames_first = b == 1 && (k * c_in) % kVectorFloats == 0 && t_out % 4 == 0;
  if (frames_first) {
    // Swapping the operands puts the frames first in the product itself, which spares the
    // transpose and copy of the general road below. It holds for a single window only, as the
    // columns are flattened to two dimensions.
    ggml_tensor* y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, cols, k * c_in, t_out), kmat);  // [T_out, C_out]
    if (kernel->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
    return ggml_reshape_3d(ctx, y, t_out, c_out, 1);
  }
  ggml_tensor* y = tap_product(ctx, kmat, cols);  // [C_out, T_out, B]
  if (kernel->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
  return ggml_cont(ctx, ggml_transpose(ctx, y));
}

// The reshape needs a contiguous x whose width is head_dim x n_heads. The permute then swaps heads
// and time without copying, so the result is not contiguous in general.
ggml_tensor* split_heads(ggml_context* ctx, ggml_tensor* x, int32_t head_dim, int32_t n_heads) {
  return ggml_permute(ctx, ggml_reshape_3d(ctx, x, head_dim, n_heads, x->ne[1]), 0, 2, 1, 3);
}

ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                    int32_t head_dim, int32_t n_heads, bool flash) {
  const float scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
  const int64_t n_q = q->ne[1];
  if (flash) {
    ggml_tensor* out = host_attention(ctx, q, k, v, mask, scale);  // [hd, H, Tq]
    // host_attention may return a node of another kind, and ggml's setter asserts that it is given
    // a flash attention node.
    if (out->op == GGML_OP_FLASH_ATTN_EXT) ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
    return ggml_reshape_2d(ctx, out, static_cast<int64_t>(head_dim) * n_heads, n_q);
  }
  ggml_tensor* scores = short_product(ctx, k, q);  // [Tk, Tq, H]
  // The scores are multiplied by the scale before the mask is added, so the mask holds 0 for a
  // visible position and minus infinity for a hidden one.
  ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
  // ggml_mul_mat sums over the first dimension and rejects a transposed first operand, so the
  // values are turned to key positions first and copied.
  ggml_tensor* v_t = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [Tk, hd, H]
  ggml_tensor* out = ggml_mul_mat(ctx, v_t, probs);                     // [hd, Tq, H]
  out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));             // [hd, H, Tq]
  return ggml_reshape_2d(ctx, out, static_cast<int64_t>(head_dim) * n_heads, n_q);
}

// Each cache row holds the heads side by side, so heads are head_dim values apart and positions
// `width` apart. With head_dim 64 and width 512, head 2 at position 3 starts at first + 3 x 512 +
// 2 x 64 = first + 1664.
ggml_tensor* head_view(ggml_context* ctx, ggml_tensor* cache, int32_t head_dim, int64_t n, int32_t n_heads,
                       int32_t width, int64_t first) {
  const size_t es = ggml_element_size(cache);
  return ggml_view_3d(ctx, cache, head_dim, n, n_heads, es * static_cast<size_t>(width), es * head_dim,
                      es * static_cast<size_t>(first));
}

// 3 becomes 16 and 17 becomes 32, while 240 stays.
int64_t vector_multiple(int64_t n) {
  return n < 1 ? n : (n + kVectorFloats - 1) / kVectorFloats * kVectorFloats;
}

// Never shortens: an x with n values or more comes back as it is, its type included.
ggml_tensor* pad_first_dim(ggml_context* ctx, ggml_tensor* x, int64_t n) {
  if (n <= x->ne[0]) return x;
  if (x->type != GGML_TYPE_F32) x = ggml_cast(ctx, x, GGML_TYPE_F32);
  return ggml_pad(ctx, x, static_cast<int>(n - x->ne[0]), 0, 0, 0);
}

ggml_tensor* name_tensor(ggml_tensor* tensor, const char* name) {
  if (tensor != nullptr && name != nullptr) ggml_set_name(tensor, name);
  return tensor;
}

}  // namespace orlay
