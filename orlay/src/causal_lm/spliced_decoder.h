// The decoder graphs of the audio-language families whose prompt holds
// placeholder positions for the audio embeddings: the prefill with the audio
// rows spliced in by concatenation, the one-token step with an in-graph
// argmax, and the batched prefill (embeddings times a text selector plus
// dense audio, last positions gathered) and step. The head is the token
// embedding unless the decoder has one of its own.
#pragma once

#include <cstdint>
#include <vector>

#include "causal_lm/causal_lm.h"
#include "causal_lm/greedy_loop.h"
#include "ggml.h"

namespace orlay {
class SessionGraph;
}

namespace orlay::causal_lm {

struct SplicedDecoder {
  const char* who = "";  // starts every message: "<who> decoder: ..."
  ggml_tensor* token_embd = nullptr;
  ggml_tensor* output_norm = nullptr;
  ggml_tensor* output = nullptr;  // the head [hidden, vocab]; NULL: the token embedding
  std::vector<CausalLmLayerWeights> layers;
  CausalLmHparams params;
  int32_t hidden = 0;
  int32_t vocab = 0;
  // Tap names of the prefill; a NULL token tap leaves the embeddings untapped.
  const char* token_emb_tap = nullptr;
  const char* injected_tap = "dec.audio_injected";
  const char* logits_tap = "dec.logits_raw.gen0";
  bool mid_tap = false;  // name layer n/2's output too
};

struct SplicedPrefillGraph {
  ggml_tensor* input_ids = nullptr;  // "dec.input_ids" I32 [T_prompt]
  ggml_tensor* audio_in = nullptr;   // "dec.audio_in" F32 [hidden, T_audio], absent without audio
  ggml_tensor* positions = nullptr;  // "dec.positions" I32 [T_prompt]
  ggml_tensor* attn_mask = nullptr;  // "dec.attn_mask" F16 [T_prompt, T_prompt]
  ggml_tensor* logits = nullptr;     // F32 [vocab] of the last position
  ggml_tensor* token_emb = nullptr;
  ggml_tensor* with_audio = nullptr;
  ggml_tensor* block0_out = nullptr;
  ggml_tensor* mid_out = nullptr;
  ggml_tensor* block_last_out = nullptr;
  ggml_tensor* out_before_head = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t t_prompt = 0;
  int32_t t_audio = 0;
  int32_t prefix_len = 0;
  int32_t suffix_len = 0;
};

struct SplicedStepGraph {
  ggml_tensor* input_id = nullptr;  // "step.input_id" I32 [1]
  ggml_tensor* position = nullptr;  // "step.position" I32 [1]
  ggml_tensor* kv_idx = nullptr;    // "step.kv_idx" I64 [1]
  ggml_tensor* mask = nullptr;      // "step.mask" F16 [max_n_kv, 1]
  ggml_tensor* logits = nullptr;    // "step.logits" F32 [vocab]
  ggml_tensor* argmax = nullptr;    // "step.argmax" I32 [1]
  ggml_cgraph* graph = nullptr;
  int32_t max_n_kv = 0;
};

struct SplicedBatchPrefillGraph {
  ggml_tensor* ids = nullptr;        // I32 [T, B]
  ggml_tensor* audio = nullptr;      // F32 [hidden, T B]
  ggml_tensor* text_sel = nullptr;   // F32 [1, T B]: 1 text, 0 audio
  ggml_tensor* positions = nullptr;  // I32 [T]
  ggml_tensor* mask = nullptr;       // F16 [T, T]
  ggml_tensor* kv_idx = nullptr;     // I64 [T, B]
  ggml_tensor* last_idx = nullptr;   // I32 [1, B]
  ggml_tensor* logits = nullptr;     // F32 [vocab, B]
  ggml_tensor* argmax = nullptr;     // I32 [B]
  ggml_cgraph* graph = nullptr;
  int32_t t = 0;
  int32_t t_audio = 0;
  int32_t b = 0;
};

struct SplicedBatchStepGraph {
  ggml_tensor* ids = nullptr;        // I32 [B]
  ggml_tensor* positions = nullptr;  // I32 [B]
  ggml_tensor* kv_idx = nullptr;     // I64 [1, B]
  ggml_tensor* mask = nullptr;       // F16 [max_n_kv, 1, 1, B]
  ggml_tensor* logits = nullptr;     // F32 [vocab, B]
  ggml_tensor* argmax = nullptr;     // I32 [B]
  ggml_cgraph* graph = nullptr;
  int32_t max_n_kv = 0;
  int32_t b = 0;
};

// Builders log their refusal and leave the graph absent.
SplicedPrefillGraph build_spliced_prefill(ggml_context* ctx, const SplicedDecoder& d, const KvCache& cache,
                                          int32_t t_prompt, int32_t t_audio, int32_t prefix_len, int32_t suffix_len,
                                          bool flash, bool last_only);
SplicedStepGraph build_spliced_step(ggml_context* ctx, const SplicedDecoder& d, const KvCache& cache,
                                    int32_t max_n_kv, bool flash);
// Needs flash attention and a batched cache of B slots holding T positions.
SplicedBatchPrefillGraph build_spliced_prefill_batched(ggml_context* ctx, const SplicedDecoder& d,
                                                       const KvCache& cache, int32_t t, int32_t t_audio, int32_t b,
                                                       bool flash);
SplicedBatchStepGraph build_spliced_step_batched(ggml_context* ctx, const SplicedDecoder& d, const KvCache& cache,
                                                 int32_t max_n_kv, int32_t b, bool flash);

// One utterance of a batched prefill.
struct SplicedUtterance {
  bool active = false;
  const std::vector<int32_t>* ids = nullptr;  // the prompt
  const float* audio = nullptr;               // hidden x n_audio
  int32_t n_audio = 0;
  int32_t prefix_len = 0;  // the audio rows start here
  const std::vector<int64_t>* audio_positions = nullptr;  // else the audio rows' positions, n_audio of them
};

// Fills every input of a batched prefill: prompts padded with 0, the audio
// rows and the selector, cache rows, shared positions and causal mask, and
// each active utterance's last position (0 for the others).
void set_spliced_batch_inputs(const SplicedBatchPrefillGraph& g, const std::vector<SplicedUtterance>& items,
                              int32_t hidden, int32_t cache_n_ctx);

// The single-utterance cache for a run needing `n_ctx` positions: a smaller
// one is freed, one that fits is cleared and reused (never shrunk), else a
// new one of `n_ctx` is made. False when that allocation fails.
bool prepare_single_cache(KvCache& kv, ggml_backend_t backend, int32_t n_ctx, int32_t n_kv_heads, int32_t head_dim,
                          int32_t n_layers, ggml_type type);
// The batched cache: cleared when it already has `slots` slots of exactly
// `n_ctx` positions, else reallocated. False when that allocation fails.
bool prepare_batched_cache(KvCache& kv, ggml_backend_t backend, int32_t n_ctx, int32_t n_kv_heads, int32_t head_dim,
                           int32_t n_layers, ggml_type type, int32_t slots);

// Step time of one greedy decode.
struct SplicedStepStats {
  int32_t steps = 0;
  int64_t compute_us = 0;
  // Set by the caller: also time the input setting, the argmax read and each step's compute.
  bool timed = false;
  int64_t input_us = 0;
  int64_t argmax_us = 0;
  std::vector<int64_t> step_compute_us;
};

// The greedy loop over a built and allocated step graph: mask entries 0 .. p
// opened on the first step and one more per step, the cache's used positions
// kept, "step.logits" dumped as "dec.logits_raw.gen8" after the eighth step
// when `dump_gen8`. The loop polls the session's abort callback per step.
orlay_status spliced_greedy_decode(orlay_session* session, SessionGraph& sg, const SplicedStepGraph& step, KvCache& kv,
                                   int32_t n_threads, const GreedyLoopParams& loop, bool dump_gen8,
                                   std::vector<int32_t>& generated, GreedyLoopOutcome& outcome,
                                   SplicedStepStats* stats = nullptr);

// The step inputs decode_batched feeds.
CausalLmStepIO spliced_step_io(const SplicedBatchStepGraph& step, int32_t cache_n_ctx);

}  // namespace orlay::causal_lm
