// SAN-M encoder layers: self-attention with an FSMN memory block (a depthwise
// convolution over the values) and a ReLU feed-forward. Like the conformer
// blocks, they only add operations to a graph under construction; shapes are
// checked first and a refusal is one error line and a null result.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"

namespace orlay::sanm {

struct SanmLayerWeights {
  ggml_tensor* norm1_w = nullptr;
  ggml_tensor* norm1_b = nullptr;  // optional
  ggml_tensor* qkv_w = nullptr;    // [d_in, 3·d]
  ggml_tensor* qkv_b = nullptr;
  ggml_tensor* out_w = nullptr;
  ggml_tensor* out_b = nullptr;
  ggml_tensor* fsmn_w = nullptr;   // [K, 1, d]
  ggml_tensor* norm2_w = nullptr;
  ggml_tensor* norm2_b = nullptr;  // optional
  ggml_tensor* ff_w1 = nullptr;
  ggml_tensor* ff_b1 = nullptr;
  ggml_tensor* ff_w2 = nullptr;
  ggml_tensor* ff_b2 = nullptr;
};

struct SanmOptions {
  int32_t n_heads = 0;
  int32_t d_model = 0;
  int32_t kernel = 0;                  // FSMN kernel size (odd)
  ggml_tensor* att_mask = nullptr;     // additive [T, T, 1|H, 1|B], optional
  ggml_tensor* value_mask = nullptr;   // multiplicative [d|1, T, B], optional
  uint8_t flash = 0;
};

// count rows of dim values: row r (position r + 1) holds sin(p · inv_i) at
// column i and cos(p · inv_i) at h + i, h = dim / 2; zeros when dim < 4.
void sinusoid_positions(std::vector<float>& out, int32_t dim, int32_t count);

// ggml_norm (eps 1e-12) times the weight, plus the bias when given.
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias);

// Attention plus FSMN memory on x [d_in, T, B] -> [d_model, T, B].
ggml_tensor* attention(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w, const SanmOptions& opt);
// W2 · relu(W1 · x + b1) + b2.
ggml_tensor* ffn(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w);
// The first layer: no residual around the attention (its input width differs).
ggml_tensor* layer_first(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w, const SanmOptions& opt);
// Every later layer: residuals around both halves.
ggml_tensor* layer(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w, const SanmOptions& opt);

}  // namespace orlay::sanm
