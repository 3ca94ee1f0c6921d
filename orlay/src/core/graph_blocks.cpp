#include "core/graph_blocks.h"

#include <cmath>

namespace orlay {

ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias) {
  ggml_tensor* y = ggml_norm(ctx, x, 1e-5f);
  if (weight != nullptr) y = ggml_mul(ctx, y, weight);
  if (bias != nullptr) y = ggml_add(ctx, y, bias);
  return y;
}

ggml_tensor* conv1d_im2col(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int stride, int padding,
                           int dilation) {
  // F32 columns keep an F32 kernel exact; an F16 kernel takes F16 columns.
  const ggml_type columns_type = kernel->type == GGML_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
  ggml_tensor* columns =
      ggml_im2col(ctx, kernel, input, stride, 0, padding, 0, dilation, 0, false, columns_type);  // [K C_in, L_out, N]
  ggml_tensor* y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, columns, columns->ne[0], columns->ne[1] * columns->ne[2]),
                                ggml_reshape_2d(ctx, kernel, kernel->ne[0] * kernel->ne[1], kernel->ne[2]));
  if (kernel->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
  return ggml_reshape_2d(ctx, y, columns->ne[1], kernel->ne[2]);  // [L_out, C_out]
}

ggml_tensor* split_heads(ggml_context* ctx, ggml_tensor* x, int32_t head_dim, int32_t n_heads) {
  return ggml_permute(ctx, ggml_reshape_3d(ctx, x, head_dim, n_heads, x->ne[1]), 0, 2, 1, 3);
}

ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                    int32_t head_dim, int32_t n_heads, bool flash) {
  const float scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
  const int64_t n_q = q->ne[1];
  if (flash) {
    ggml_tensor* out = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);  // [hd, H, Tq]
    ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
    return ggml_reshape_2d(ctx, out, static_cast<int64_t>(head_dim) * n_heads, n_q);
  }
  ggml_tensor* scores = ggml_mul_mat(ctx, k, q);  // [Tk, Tq, H]
  ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
  ggml_tensor* v_t = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [Tk, hd, H]
  ggml_tensor* out = ggml_mul_mat(ctx, v_t, probs);                     // [hd, Tq, H]
  out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));             // [hd, H, Tq]
  return ggml_reshape_2d(ctx, out, static_cast<int64_t>(head_dim) * n_heads, n_q);
}

ggml_tensor* head_view(ggml_context* ctx, ggml_tensor* cache, int32_t head_dim, int64_t n, int32_t n_heads,
                       int32_t width, int64_t first) {
  const size_t es = ggml_element_size(cache);
  return ggml_view_3d(ctx, cache, head_dim, n, n_heads, es * static_cast<size_t>(width), es * head_dim,
                      es * static_cast<size_t>(first));
}

ggml_tensor* name_tensor(ggml_tensor* tensor, const char* name) {
  if (tensor != nullptr) ggml_set_name(tensor, name);
  return tensor;
}

}  // namespace orlay
