// The whisper-style audio encoder the audio-language-model families share:
// a stem of two 1-D convolutions (kernel 3; stride 1, then 2) with GELU and
// learned positions, then pre-norm transformer blocks (LayerNorm, attention
// whose keys take no bias, GELU feed-forward).
#pragma once

#include <cstdint>

#include "ggml.h"

namespace orlay {

// One block's tensors; d = d_model, f = the feed-forward width.
struct AudioEncoderBlock {
  ggml_tensor* norm_attn_w = nullptr;  // [d]
  ggml_tensor* norm_attn_b = nullptr;  // [d]
  ggml_tensor* q_w = nullptr;          // [d, d]
  ggml_tensor* q_b = nullptr;          // [d]
  ggml_tensor* k_w = nullptr;          // [d, d], no bias
  ggml_tensor* v_w = nullptr;          // [d, d]
  ggml_tensor* v_b = nullptr;          // [d]
  ggml_tensor* out_w = nullptr;        // [d, d]
  ggml_tensor* out_b = nullptr;        // [d]
  ggml_tensor* norm_ffn_w = nullptr;   // [d]
  ggml_tensor* norm_ffn_b = nullptr;   // [d]
  ggml_tensor* fc1_w = nullptr;        // [d, f]
  ggml_tensor* fc1_b = nullptr;        // [f]
  ggml_tensor* fc2_w = nullptr;        // [f, d]
  ggml_tensor* fc2_b = nullptr;        // [d]
};

struct AudioEncoderStem {
  ggml_tensor* conv0_w = nullptr;  // [3, n_mels, d]
  ggml_tensor* conv0_b = nullptr;  // [d]
  ggml_tensor* conv1_w = nullptr;  // [3, d, d]
  ggml_tensor* conv1_b = nullptr;  // [d]
  ggml_tensor* pos_emb = nullptr;  // [d, max_positions]
};

// Encoder frames of F mel frames: F / 2 for an even F, else -1 (the stem
// needs an even count so that every frame has its pair).
int32_t audio_encoder_frames(int32_t n_mel_frames);

// mel [F, n_mels, C] -> [d, F / 2, C] for C windows (C may be 1): both
// convolutions with GELU (erf form), transposed and made contiguous, plus the
// first F / 2 learned positions. The caller checks F (even, at least 2) and
// F / 2 against the positions.
ggml_tensor* audio_encoder_stem(ggml_context* ctx, const AudioEncoderStem& stem, ggml_tensor* mel);

// Multi-head attention of x [d, T, C] over itself within each of its C
// windows (no mask), scale 1/sqrt(d/h); flash attention or soft-max.
ggml_tensor* audio_encoder_attention(ggml_context* ctx, ggml_tensor* x, const AudioEncoderBlock& b, int32_t n_heads,
                                     bool use_flash);

// x + attention(LN(x)), then + fc2(GELU(fc1(LN(.)))); LayerNorm epsilon 1e-5.
ggml_tensor* audio_encoder_block(ggml_context* ctx, ggml_tensor* x, const AudioEncoderBlock& b, int32_t n_heads,
                                 bool use_flash);

}  // namespace orlay
