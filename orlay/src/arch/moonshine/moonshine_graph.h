// Moonshine's compute graphs: the encoder over raw samples, the cross-
// attention keys and values (single and batched), the decoder over a run of
// tokens writing its own keys and values (decoder_kv), the one-token step and
// the batched step. The cache is the shared encdec::KvCache: single layout
// self (l * n_ctx + p) * d, cross (l * C + f) * d with C its cross capacity;
// batched layout slot b of B at ((l * B + b) * n_ctx + p) * d and
// ((l * B + b) * T + f) * d.
//
// A builder only adds nodes to the caller's metadata-only context; a record
// without graph means failure (one line logged, except the batched ones).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "arch/moonshine/moonshine.h"
#include "arch/whisper/whisper_graph.h"
#include "ggml.h"

namespace orlay::moonshine {

using encdec::KvCache;

struct MoonshineEncoderGraph {
  ggml_cgraph* graph = nullptr;
  ggml_tensor* audio_in = nullptr;  // "enc.audio.in" F32 [n_samples]
  ggml_tensor* pos_ids = nullptr;   // "enc.pos_ids" I32 [T_enc]
  ggml_tensor* conv1_out = nullptr;
  ggml_tensor* groupnorm_out = nullptr;
  ggml_tensor* conv2_out = nullptr;
  ggml_tensor* conv3_out = nullptr;
  std::vector<ggml_tensor*> block_out;
  ggml_tensor* output = nullptr;  // "enc.final" F32 [d, T_enc]
  int32_t T_enc = 0;
};

struct MoonshineDecoderGraph {
  ggml_cgraph* graph = nullptr;
  ggml_tensor* token_ids = nullptr;    // "dec.token_ids" I32 [n]
  ggml_tensor* pos_ids = nullptr;      // "dec.pos_ids" I32 [n]
  ggml_tensor* causal_mask = nullptr;  // "dec.causal_mask" F32 [n_kv, n], n > 1
  ggml_tensor* encoder_out = nullptr;  // "dec.encoder_out" (cross_kv graphs)
  ggml_tensor* token_emb = nullptr;
  ggml_tensor* embed_sum = nullptr;
  std::vector<ggml_tensor*> block_out;
  ggml_tensor* out_before_head = nullptr;
  ggml_tensor* logits_raw = nullptr;
  ggml_tensor* logits = nullptr;  // "dec.logits" log-probabilities (no argmax)
  ggml_tensor* argmax = nullptr;  // "dec.argmax" I32 [1]
};

struct MoonshineStepGraph {
  ggml_cgraph* graph = nullptr;
  ggml_tensor* token_id = nullptr;    // "step.token_id(s)" I32
  ggml_tensor* pos_id = nullptr;      // "step.pos_id(s)" I32
  ggml_tensor* kv_idx = nullptr;      // "step.kv_idx" I64
  ggml_tensor* mask = nullptr;        // "step.mask" / "step.self_mask" F16
  ggml_tensor* cross_mask = nullptr;  // "step.cross_mask" F16 (batched)
  ggml_tensor* argmax = nullptr;      // "step.argmax" I32
};

// Graph capacities for a model's stacks: the usual size, more for deep ones.
size_t encoder_graph_nodes(const MoonshineHparams& hp);
size_t decoder_graph_nodes(const MoonshineHparams& hp, bool batched);
// Bytes of a compute context for a graph of `nodes` nodes, at least `floor`.
size_t compute_ctx_bytes(size_t nodes, size_t floor);

MoonshineEncoderGraph build_encoder_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHparams& hp,
                                          int32_t n_samples, bool flash);
MoonshineDecoderGraph build_cross_kv_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHparams& hp,
                                           const KvCache& kv, int32_t T_enc);
MoonshineDecoderGraph build_cross_kv_graph_batched(ggml_context* ctx, const MoonshineWeights& w,
                                                   const MoonshineHparams& hp, const KvCache& kv, int32_t T_max,
                                                   int32_t B);
// n tokens at positions n_past .. n_past + n - 1; with_argmax: an on-graph
// argmax of the last token's raw logits, else log-probabilities.
MoonshineDecoderGraph build_decoder_kv_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHparams& hp,
                                             const KvCache& kv, int32_t n, int32_t n_past, int32_t T_enc,
                                             bool with_argmax, bool flash);
MoonshineStepGraph build_step_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHparams& hp,
                                    const KvCache& kv, int32_t max_n_kv, int32_t T_enc, bool flash);
MoonshineStepGraph build_step_graph_batched(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHparams& hp,
                                            const KvCache& kv, int32_t max_n_kv, int32_t T_max, int32_t B,
                                            bool flash);

}  // namespace orlay::moonshine
