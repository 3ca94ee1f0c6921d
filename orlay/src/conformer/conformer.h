// Conformer encoder blocks: the layer with its half-step feed-forwards,
// relative-position attention (square, rectangular, banded, windowed, flash)
// and convolution module, and the convolutional subsampling by 8. Every
// function adds ggml operations to a graph under construction in the caller's
// metadata-only context and returns the result; nothing here allocates data,
// reads weights or runs a graph. Activations are F32 [d_model, T, B].
//
// Every shape the operations depend on is checked before the first operation
// is added: a refusal is one error line in the engine log and a null result,
// never a ggml assertion. Callers report their encoder as failed on null.
//
// Names other texts use for these records, and what they are here:
//   ConformerLayerWeights::copy            -> to_block_weights
//   ConformerBlockParams                   -> ConformerBlockOptions
//   "attention precision code"             -> flash_kv_type (0 no cast, 1 F16, 43 automatic)
//   "chunked attention" / "attention chunk"-> att_style 1 with att_mask
//   "blocked mask layout"                  -> windowed
//   the two length-masking flags           -> conv.mask_after_depthwise and
//                                             conv.pointwise_im2col (a length-masked model sets both)
//   a pre_encode tap callback              -> none; the stages are named tensors (prefix)
//   Shaw block attention's "alternative relative-position input" -> none;
//                                             the attention is granite_conformer::shaw_block_attn
//                                             (shaw_block_attn.h), its relative shift a strided view
// Decoder caches are not part of these blocks: KvCache belongs to the causal-LM
// blocks; whisper, moonshine, cohere and canary keep encdec::KvCache (a
// "cross_capacity" / "n_batch" there is its t_enc_capacity / n_seq),
// reused by encdec::keep_or_remake only when its shape matches the run's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "ggml.h"

namespace orlay::conformer {

// One conformer layer as a family binds it: 41 handles, by the slots below
// (model-file names of the cohere family without "enc.blocks.%d.").
struct ConformerBlockWeights;
struct ConformerLayerWeights {
  enum Slot : int {
    kNormFf1W = 0, kNormFf1B, kFf1W1, kFf1B1, kFf1W2, kFf1B2,
    kNormAttnW, kNormAttnB, kQW, kQB, kKW, kKB, kVW, kVB, kOutW, kOutB, kPosW, kPosBiasU, kPosBiasV,
    kNormConvW, kNormConvB, kPw1W, kPw1B, kDwW, kDwB, kPw2W, kPw2B,
    kBnW, kBnB, kBnMean, kBnVar, kBnScale, kBnShift,
    kNormFf2W, kNormFf2B, kFf2W1, kFf2B1, kFf2W2, kFf2B2, kNormOutW, kNormOutB,
    kCount
  };
  std::array<ggml_tensor*, kCount> t{};

  // The record conformer::block reads, for families that fold their
  // BatchNorm at load: slots 0-26, the folded scale and shift, no conv
  // LayerNorm, then norm_ff2 through norm_out.
  ConformerBlockWeights to_block_weights() const;
};

// What conformer::block reads: 39 handles.
struct ConformerBlockWeights {
  enum Slot : int {
    kNormFf1W = 0, kNormFf1B, kFf1W1, kFf1B1, kFf1W2, kFf1B2,
    kNormAttnW, kNormAttnB, kQW, kQB, kKW, kKB, kVW, kVB, kOutW, kOutB, kPosW, kPosBiasU, kPosBiasV,
    kNormConvW, kNormConvB, kPw1W, kPw1B, kDwW, kDwB, kPw2W, kPw2B,
    kConvScale, kConvShift, kConvNormW, kConvNormB,
    kNormFf2W, kNormFf2B, kFf2W1, kFf2B1, kFf2W2, kFf2B2, kNormOutW, kNormOutB,
    kCount
  };
  std::array<ggml_tensor*, kCount> t{};
  ggml_tensor* operator[](Slot s) const { return t[static_cast<size_t>(s)]; }
};

// Eight one-byte kernel switches.
struct ConformerConvOptions {
  uint8_t direct_pointwise = 0;             // conv-module pointwise as matrix products on [d, T, B]
  uint8_t conv0_direct = 0;                 // first subsampling conv through ggml's direct 2-D conv
  uint8_t direct_depthwise = 0;             // conv-module depthwise through the direct kernel even for B = 1
  uint8_t pre_encode_direct_depthwise = 0;  // subsampling depthwise through the direct kernel
  uint8_t causal_pad = 0;                   // subsampling pads 2 before, 1 after and convolves unpadded
  uint8_t mask_after_depthwise = 0;         // mask placement in the subsampling
  uint8_t pointwise_im2col = 0;             // subsampling pointwise through conv2d_im2col
  uint8_t conv0_im2col = 0;                 // first subsampling conv through conv2d_im2col (before conv0_direct)
};

// Automatic K/V type for flash attention: F16 unless the K weight is F32.
constexpr int32_t kFlashKvAuto = 43;

// One record per encoder graph; streaming callers change the cache fields
// between layers. Contexts < 0 mean unlimited / symmetric.
struct ConformerBlockOptions {
  int32_t d_model = 0;
  int32_t n_heads = 0;
  int32_t conv_kernel = 0;
  int32_t flash_kv_type = 0;  // 0: no cast; a ggml type (F32, F16, BF16); kFlashKvAuto
  uint8_t flash = 0;
  int64_t flash_bias_bytes = 0;  // flash: the F32 scores made for a group of heads at most; 0: 64 MiB
  ConformerConvOptions conv;
  int32_t att_left = -1;
  int32_t att_right = -1;
  int32_t att_style = 0;  // 1: chunked (att_mask added to the scores); else banded with both contexts >= 0
  uint8_t windowed = 0;
  ggml_tensor* att_mask = nullptr;
  ggml_tensor* pad_mask = nullptr;
  int32_t conv_left = -1;
  int32_t conv_right = -1;
  ggml_tensor* conv_mask = nullptr;  // multiplicative, after the GLU, [T, 1 or d, B]
  int32_t conv_norm = 0;             // 1: LayerNorm after the depthwise conv; else the folded scale/shift
  ggml_tensor* att_cache = nullptr;  // [d, L]: normalised attention input of earlier frames
  ggml_tensor* att_cache_out = nullptr;
  ggml_tensor* conv_cache = nullptr;  // [left, d]: conv-module input frames (time-major)
  ggml_tensor* conv_cache_out = nullptr;
  int32_t step_frames = 0;  // kept by streaming callers; not read here
  ggml_tensor* k_cache = nullptr;  // [d, L] projected keys / values of earlier frames
  ggml_tensor* v_cache = nullptr;
  ggml_tensor* k_cache_out = nullptr;
  ggml_tensor* v_cache_out = nullptr;
  ggml_tensor* pos_proj = nullptr;  // [d_k, P, H, 1]; replaces linear_pos · pos_emb
  ggml_cgraph* cache_graph = nullptr;  // receives every cache copy
};

// Called by conformer::block with "after_ff1", "after_attn", "after_conv",
// "after_ff2" and "out".
struct ConformerTap {
  void (*callback)(void* user_data, const char* stage, ggml_tensor* tensor) = nullptr;
  void* user_data = nullptr;
};

// The subsampling's 12 handles; every bias optional. Kernels [kw, kh, in, out],
// depthwise [kw, kh, 1, C].
struct PreEncodeWeights {
  ggml_tensor* conv0_w = nullptr;
  ggml_tensor* conv0_b = nullptr;
  ggml_tensor* conv2_w = nullptr;
  ggml_tensor* conv2_b = nullptr;
  ggml_tensor* conv3_w = nullptr;
  ggml_tensor* conv3_b = nullptr;
  ggml_tensor* conv5_w = nullptr;
  ggml_tensor* conv5_b = nullptr;
  ggml_tensor* conv6_w = nullptr;
  ggml_tensor* conv6_b = nullptr;
  ggml_tensor* out_w = nullptr;
  ggml_tensor* out_b = nullptr;
};

// Mask inputs made by pre_encode, F32 [1, T_s, 1, B] (1 keeps a frame);
// the extent masks only with mask_after_depthwise.
struct PreEncodeMasks {
  ggml_tensor* valid_s1 = nullptr;
  ggml_tensor* valid_s2 = nullptr;
  ggml_tensor* valid_s3 = nullptr;
  ggml_tensor* extent_s2 = nullptr;
  ggml_tensor* extent_s3 = nullptr;
};

// The 2T - 1 relative positions [d, P] (F32, contiguous) zero-padded to a
// multiple of 4 rows, which the positions' product needs for ggml's tiled
// kernel; the relative shift never reads the extra rows. A stack pads once
// before its layers, which then find nothing to pad.
ggml_tensor* pad_positions(ggml_context* ctx, ggml_tensor* pos_emb);

// One layer: x [d_model, T, B]; pos_emb [d_model, P] (ignored with pos_proj).
// Null when a shape does not fit or the attention yields nothing.
ggml_tensor* block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_emb, const ConformerBlockWeights& w,
                   const ConformerBlockOptions& opt, const ConformerTap* tap);

// Relative-position multi-head attention with the per-head biases u and v.
// q_in: separate query (rectangular); k_in and v_in: projected keys and
// values [d_model, T_kv] (both or neither).
ggml_tensor* rel_pos_mhsa(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_emb, const ConformerBlockWeights& w,
                          const ConformerBlockOptions& opt, ggml_tensor* q_in, ggml_tensor* k_in, ggml_tensor* v_in);

// The convolution module on x = LN_conv(y) [d, T, B] -> [d, T, B].
ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const ConformerBlockWeights& w,
                         const ConformerBlockOptions& opt);

// x + 0.5 · (W2 · silu(W1 · LN(x) + b1) + b2); the biases are optional.
ggml_tensor* ff_half(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_w, ggml_tensor* norm_b, ggml_tensor* w1,
                     ggml_tensor* b1, ggml_tensor* w2, ggml_tensor* b2);

// Subsampling by 8: mel [T, n_mels, 1, B] -> [d_out, T3, B]. `prefix` names
// the stages "%s.<stage>"; `encoder` prefixes the messages ("conformer" when
// null); `masks`, when given, asks for the mask inputs.
ggml_tensor* pre_encode(ggml_context* ctx, const PreEncodeWeights& w, ggml_tensor* mel,
                        const ConformerConvOptions& conv, const char* prefix, const char* encoder,
                        PreEncodeMasks* masks);

// Frames after one stride-2 stage of the subsampling with kernel 3.
int64_t pre_encode_stage_frames(int64_t n, bool causal_pad);

}  // namespace orlay::conformer
