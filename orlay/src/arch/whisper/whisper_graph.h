// Whisper's compute graphs: the encoder, the cross-attention key/value
// projection, the decoder over a block of prompt tokens (writing the
// self-attention cache), the full decoder without cache, and the one-token
// step, each with its batched form where the batched run needs one.
//
// A builder only adds nodes to the caller's context; it allocates nothing and
// computes nothing. A null graph in the returned record means failure (one
// line logged).
#pragma once

#include <cstdint>
#include <vector>

#include "arch/whisper/whisper.h"
#include "encdec/kv_cache.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace orlay::whisper {

using encdec::KvCache;

// The single cache's cross rows: T_enc rounded up to 256; 0 past 2^24.
int32_t single_cross_capacity(int32_t T_enc);
// Makes the four cache tensors of `kv_type` (0 F32, 1 F16) in one zeroed
// buffer on `backend`; cross capacity is single_cross_capacity(T_enc).
bool kv_cache_init(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t d_model,
                   int32_t n_layers, int32_t kv_type);
// The batched form: n_batch slots of n_ctx self rows and exactly T cross rows
// ("_b" names).
bool kv_cache_init_batched(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t T, int32_t d_model,
                           int32_t n_layers, int32_t kv_type, int32_t n_batch);

struct EncoderGraph {
  ggml_cgraph* graph = nullptr;
  ggml_tensor* mel_in = nullptr;  // "enc.mel.in" [n_mels, n_frames]
  ggml_tensor* conv1_out = nullptr;
  ggml_tensor* conv2_out = nullptr;
  ggml_tensor* pos_emb = nullptr;
  ggml_tensor* embed_out = nullptr;
  std::vector<ggml_tensor*> block_out;
  ggml_tensor* out = nullptr;  // "enc.final" [d_model, n_frames / 2]
};

struct CrossKvGraph {
  ggml_cgraph* graph = nullptr;
  ggml_tensor* encoder_out = nullptr;  // "dec.encoder_out"
};

struct DecoderGraph {
  ggml_cgraph* graph = nullptr;
  ggml_tensor* token_ids = nullptr;    // "dec.token_ids"
  ggml_tensor* pos_ids = nullptr;      // "dec.pos_ids" (cached form)
  ggml_tensor* encoder_out = nullptr;  // "dec.encoder_out" (full form)
  ggml_tensor* causal_mask = nullptr;  // "dec.causal_mask" F32, when needed
  ggml_tensor* cross_mask = nullptr;   // "dec.cross_mask" F32, when capacity > T_enc
  ggml_tensor* token_emb = nullptr;
  ggml_tensor* pos_emb = nullptr;
  ggml_tensor* embed_sum = nullptr;
  std::vector<ggml_tensor*> block_out;
  ggml_tensor* out_before_head = nullptr;
  ggml_tensor* logits_raw = nullptr;
  ggml_tensor* logits = nullptr;  // log-soft-max, unless raw logits were asked for
  ggml_tensor* output = nullptr;  // the marked output
  int32_t n_kv_pad = 0;
};

struct StepGraph {
  ggml_cgraph* graph = nullptr;
  ggml_tensor* token_id = nullptr;    // "step.token_id(s)" I32
  ggml_tensor* pos_id = nullptr;      // "step.pos_id(s)" I32
  ggml_tensor* kv_idx = nullptr;      // "step.kv_idx" I64
  ggml_tensor* mask = nullptr;        // "step.mask" / "step.self_mask" F16
  ggml_tensor* cross_mask = nullptr;  // "step.cross_mask"
  ggml_tensor* logits_raw = nullptr;  // "step.logits_raw(_b)"
};

EncoderGraph build_encoder_graph(ggml_context* ctx, const WhisperModel& model, int32_t n_mel_frames, bool flash);

CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const WhisperModel& model, const KvCache& cache,
                                  ggml_tensor* encoder_out, int32_t T_enc);
CrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const WhisperModel& model, const KvCache& cache,
                                          int32_t T, int32_t n_batch);

DecoderGraph build_decoder_kv_graph(ggml_context* ctx, const WhisperModel& model, const KvCache& cache,
                                    int32_t n_tokens, int32_t n_past, int32_t T_enc, int32_t kv_pad, bool raw_logits,
                                    bool flash);
DecoderGraph build_decoder_graph(ggml_context* ctx, const WhisperModel& model, int32_t seq_len, int32_t T_enc,
                                 bool flash);

StepGraph build_step_graph(ggml_context* ctx, const WhisperModel& model, const KvCache& cache,
                           int32_t max_n_kv, int32_t T_enc, bool flash);
StepGraph build_step_graph_batched(ggml_context* ctx, const WhisperModel& model, const KvCache& cache,
                                   int32_t max_n_kv, int32_t T, int32_t n_batch, bool flash);

// Cross-attention of a batched step: x [d_model, n_batch] attends over each
// slot's T cross rows of `cache` (layer `layer`) with `mask` F16 [T, 1, 1,
// n_batch]. Flash only. Any cache record laid out as whisper's batched one.
ggml_tensor* batched_attention(ggml_context* ctx, ggml_tensor* x, ggml_tensor* cross_k, ggml_tensor* cross_v,
                               ggml_tensor* mask, ggml_tensor* q_w, ggml_tensor* q_b, ggml_tensor* out_w,
                               ggml_tensor* out_b, int32_t n_heads, int32_t d_model, int32_t layer, int32_t T,
                               int32_t n_batch);

}  // namespace orlay::whisper
