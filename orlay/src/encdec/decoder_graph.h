// The decoder of the encoder-decoder families (cohere, canary): its layer
// weights, the cross-attention keys and values (single and batched), the
// decoder over a block of tokens writing the self-attention cache, the
// one-token step ending in an on-device argmax and the batched step, on the
// shared key/value cache (kv_cache.h). A family hands the builders a
// DecoderView of its model.
//
// A builder only adds nodes to the caller's metadata-only context and returns
// a record whose null graph means failure (one error line logged).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "encdec/kv_cache.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace orlay::encdec {

// One decoder layer: 26 handles in file order.
struct DecoderLayerWeights {
  enum Slot : int {
    kNormSelfW = 0, kNormSelfB, kSelfQW, kSelfQB, kSelfKW, kSelfKB, kSelfVW, kSelfVB, kSelfOutW, kSelfOutB,
    kNormCrossW, kNormCrossB, kCrossQW, kCrossQB, kCrossKW, kCrossKB, kCrossVW, kCrossVB, kCrossOutW, kCrossOutB,
    kNormFfW, kNormFfB, kFfInW, kFfInB, kFfOutW, kFfOutB,
    kCount
  };
  std::array<ggml_tensor*, kCount> t{};
  ggml_tensor* operator[](Slot s) const { return t[static_cast<size_t>(s)]; }
};

// Bytes of a compute context for a graph of the builders below (or of the
// encoder stack) over `layers` blocks: at least `floor`, more for deep stacks
// (tensor and node metadata).
size_t encoder_ctx_bytes(int32_t layers, size_t floor);
size_t decoder_ctx_bytes(int32_t layers, size_t floor);

// What the decoder builders read.
struct DecoderView {
  const std::vector<DecoderLayerWeights>* layers = nullptr;
  ggml_tensor* token_embd = nullptr;
  ggml_tensor* pos_enc = nullptr;
  ggml_tensor* embed_norm_w = nullptr;
  ggml_tensor* embed_norm_b = nullptr;
  ggml_tensor* final_norm_w = nullptr;
  ggml_tensor* final_norm_b = nullptr;
  ggml_tensor* head_bias = nullptr;
  ggml_tensor* head_w = nullptr;  // the output head; null: the token table (tied)
  int32_t width = 0;
  int32_t n_heads = 0;
  bool relu = true;         // else SiLU
  bool log_softmax = true;  // logits graphs return log-probabilities
  const char* family = nullptr;  // begins the builders' lines ("<family> step: ...")
  // The taps of the block decoder: false, every layer's output
  // ("dec.block.%d.out"); true, the self-attention, cross-attention and
  // feed-forward outputs of layers 0, n / 2 and n - 1 ("dec.layer.%d.*.out").
  bool sublayer_taps = false;
};

struct DecoderGraph {
  ggml_cgraph* graph = nullptr;
  ggml_tensor* token_ids = nullptr;    // "dec.token_ids"
  ggml_tensor* pos_ids = nullptr;      // "dec.pos_ids"
  ggml_tensor* encoder_out = nullptr;  // "dec.encoder_out" (cross-K/V graphs)
  ggml_tensor* causal_mask = nullptr;  // "dec.causal_mask" F32, n_tokens > 1
  ggml_tensor* logits = nullptr;       // "dec.logits"
  ggml_tensor* argmax = nullptr;       // "dec.argmax" I32 [1]
  ggml_tensor* token_emb = nullptr;
  ggml_tensor* pos_emb = nullptr;
  ggml_tensor* embed_norm = nullptr;
  std::vector<ggml_tensor*> block_out;  // at most 64
  // With sublayer taps: slot l holds layer l's outputs (null when untapped).
  std::vector<ggml_tensor*> self_attn_out, cross_attn_out, ffn_out;
  ggml_tensor* out_before_head = nullptr;
  ggml_tensor* logits_raw = nullptr;
};

struct StepGraph {
  ggml_cgraph* graph = nullptr;
  ggml_tensor* token_id = nullptr;  // "step.token_id(s)" I32
  ggml_tensor* pos_id = nullptr;    // "step.pos_id(s)" I32
  ggml_tensor* kv_idx = nullptr;    // "step.kv_idx" I64
  ggml_tensor* mask = nullptr;      // "step.mask" / "step.self_mask" F16
  ggml_tensor* cross_mask = nullptr;  // "step.cross_mask" F16 (batched)
  ggml_tensor* argmax = nullptr;    // "step.argmax" I32
  int32_t max_n_kv = 0;
  int32_t n_batch = 1;
};

DecoderGraph build_cross_kv_graph(ggml_context* ctx, const DecoderView& d, const KvCache& cache, int32_t t_enc);
DecoderGraph build_cross_kv_graph_batched(ggml_context* ctx, const DecoderView& d, const KvCache& cache,
                                          int32_t t, int32_t n_batch);
DecoderGraph build_decoder_kv_graph(ggml_context* ctx, const DecoderView& d, const KvCache& cache,
                                    int32_t n_tokens, int32_t n_past, int32_t t_enc, bool want_argmax, bool flash);
StepGraph build_step_graph(ggml_context* ctx, const DecoderView& d, const KvCache& cache, int32_t max_n_kv,
                           int32_t t_enc, bool flash);
StepGraph build_step_graph_batched(ggml_context* ctx, const DecoderView& d, const KvCache& cache,
                                   int32_t max_n_kv, int32_t t, int32_t n_batch, bool flash);

// The four attention forms (x [width, n_tokens]); keys take their bias.
ggml_tensor* cross_attention_cached(ggml_context* ctx, ggml_tensor* x, const DecoderLayerWeights& w,
                                    const KvCache& cache, int32_t layer, int32_t t_enc, int32_t n_heads,
                                    bool flash);
ggml_tensor* self_attention_cached(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                                   const DecoderLayerWeights& w, const KvCache& cache, int32_t layer,
                                   int32_t n_past, ggml_tensor* mask, int32_t n_heads, bool flash);
ggml_tensor* step_self_attention(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                                 const DecoderLayerWeights& w, const KvCache& cache, int32_t layer,
                                 ggml_tensor* kv_idx, int32_t max_n_kv, ggml_tensor* mask, int32_t n_heads,
                                 bool flash);
ggml_tensor* batched_self_attention(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                                    const DecoderLayerWeights& w, const KvCache& cache, int32_t layer,
                                    ggml_tensor* kv_idx, int32_t max_n_kv, ggml_tensor* mask, int32_t n_heads,
                                    int32_t n_batch);

}  // namespace orlay::encdec
