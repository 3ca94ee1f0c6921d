// Block-local self-attention with Shaw relative positions, as the granite
// encoders use it: the frames are cut into consecutive blocks of
// `context_size` and every query attends only to the keys of its own block,
// adding q · E[max_pos_emb + query - key] to each content score.
//
// shaw_block_attn only adds operations to a graph under construction; the
// caller creates, fills and computes the three inputs:
//   zero_pad   F32 [hidden, T_pad - T_enc, B], zeros (only when T_pad > T_enc)
//   block mask F32 [c, c, n_blocks · B], added to the scores of (key, query, block)
//   pos_rows   I32 [2c - 1], row of the table for key-minus-query distance r - (c - 1)
// with T_pad = c · n_blocks. The two host builders below give the usual
// position rows and the mask of the last block.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"

namespace orlay::granite_conformer {

// The sub-layer's weights; the biases are optional.
struct ShawAttnWeights {
  ggml_tensor* norm_weight = nullptr;  // [hidden]
  ggml_tensor* norm_bias = nullptr;    // [hidden]
  ggml_tensor* q = nullptr;            // [hidden, D], D = n_heads · head_dim
  ggml_tensor* kv = nullptr;           // [hidden, 2D]: keys, then values
  ggml_tensor* rel_pos_emb = nullptr;  // [head_dim, n_rel]
  ggml_tensor* out = nullptr;          // [D, hidden_out]
  ggml_tensor* out_bias = nullptr;     // [hidden_out]
};

// LayerNorm (eps inside the root) with the norm weights, zero-pad to whole
// blocks, attention within each block, trim to T_enc, output projection:
// x [hidden, T_enc, B] -> [hidden_out, T_enc, B]. Null after one error line
// when a shape does not fit or zero_pad is missing although T_pad > T_enc.
ggml_tensor* shaw_block_attn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* zero_pad, ggml_tensor* block_mask,
                             const ShawAttnWeights& w, int32_t n_heads, int32_t head_dim, int32_t context_size,
                             int32_t n_blocks, int32_t t_enc, float eps, ggml_tensor* pos_rows);

// 2c - 1 rows: element j = max_pos_emb + clamp(c - 1 - j, -c, c). They lie in
// [max_pos_emb - (c - 1), max_pos_emb + c - 1], inside a table of
// 2 · max_pos_emb + 1 rows only when c - 1 <= max_pos_emb: a caller checks
// that before it builds a graph. Empty for c < 1.
std::vector<int32_t> build_pos_rows(int32_t context_size, int32_t max_pos_emb);

// c × c values, key fastest (query i, key j at c · i + j): 0, except every key
// j >= valid is -inf when 0 < valid < c. Empty for c < 1.
std::vector<float> build_last_block_mask(int32_t context_size, int32_t valid);

}  // namespace orlay::granite_conformer
