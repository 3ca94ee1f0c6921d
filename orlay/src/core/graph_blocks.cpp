#include "core/graph_blocks.h"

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

ggml_tensor* name_tensor(ggml_tensor* tensor, const char* name) {
  if (tensor != nullptr) ggml_set_name(tensor, name);
  return tensor;
}

}  // namespace orlay
