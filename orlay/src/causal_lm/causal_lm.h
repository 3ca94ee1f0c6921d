// Decoder-only language-model blocks shared by the audio-language-model
// families: the key/value cache, the causal prefill mask, the five builders
// of one pre-norm decoder layer (RMSNorm, Q/K/V, optional per-head Q/K norm,
// NeoX rotary embedding, grouped-query attention over the cache, SwiGLU), the
// fused gate/up weights and the batched greedy loop over one step graph.
//
// Geometry is checked before anything reaches ggml: a builder that is handed
// inconsistent heads, weight extents, lengths, slots or masks logs one line
// and returns NULL; positions and cache rows are checked when uploaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "orlay/orlay.h"

struct orlay_session;

namespace orlay {

// The key/value cache. Layout of `k` and `v`, innermost first: I = head_dim x
// n_kv_heads values per position, n_ctx positions, n_seq sequences, the
// layers; layer L, sequence s, position p starts at ((L n_seq + s) n_ctx + p) I.
struct KvCache {
  ggml_tensor* k = nullptr;
  ggml_tensor* v = nullptr;
  ggml_context* ctx = nullptr;              // the two tensor headers
  ggml_backend_buffer_t buffer = nullptr;   // both tensors' data
  int32_t n_ctx = 0;                        // positions per sequence
  int32_t n_past = 0;                       // positions holding valid keys and values
  int32_t n_used = 0;                       // the families' second position counter
  int32_t n_seq = 0;                        // sequences

  KvCache() = default;
  KvCache(const KvCache&) = delete;
  KvCache& operator=(const KvCache&) = delete;
  KvCache(KvCache&& other) noexcept;
  KvCache& operator=(KvCache&& other) noexcept;
  ~KvCache();
};

struct CausalLmHparams {
  int32_t n_heads = 0;
  int32_t n_kv_heads = 0;  // n_heads is a multiple of it
  int32_t head_dim = 0;
  int32_t rope_n_ctx = 0;  // context length handed to the rotary embedding
  float rms_eps = 1e-6f;
  float rope_theta = 10000.0f;
  float attn_scale = 0.0f;      // score scale; 0: 1 / sqrt(head_dim)
  float residual_scale = 1.0f;  // multiplies each sub-layer's output before its residual add
};

// One layer's tensors.
struct CausalLmLayerWeights {
  ggml_tensor* attn_norm = nullptr;    // [hidden]
  ggml_tensor* ffn_norm = nullptr;     // [hidden]
  ggml_tensor* attn_q = nullptr;       // [hidden, n_heads head_dim]
  ggml_tensor* attn_k = nullptr;       // [hidden, n_kv_heads head_dim]
  ggml_tensor* attn_v = nullptr;       // [hidden, n_kv_heads head_dim]
  ggml_tensor* attn_o = nullptr;       // [n_heads head_dim, hidden]
  ggml_tensor* q_norm = nullptr;       // [head_dim] or NULL
  ggml_tensor* k_norm = nullptr;       // [head_dim] or NULL
  ggml_tensor* ffn_gate_up = nullptr;  // [hidden, 2 intermediate], gate rows first
  ggml_tensor* ffn_gate = nullptr;     // [hidden, intermediate]: with ffn_up, used when ffn_gate_up is NULL
  ggml_tensor* ffn_up = nullptr;       // [hidden, intermediate]
  ggml_tensor* ffn_down = nullptr;     // [intermediate, hidden]
  ggml_tensor* ffn_scale = nullptr;    // [hidden] or NULL
};

struct CausalLmPrefillOptions {
  uint8_t use_flash = 1;
  uint8_t last_row_only = 0;  // the layer returns the last token only
  // With last_row_only: the row gets the bits it gets in the whole prompt's
  // layer (its feed-forward products on the kernel the prompt's would take,
  // or the whole layer where that is not the packed one).
  uint8_t last_row_same_bits = 0;
  int32_t slot = 0;           // sequence of the cache
  int32_t n_slots = 1;        // the cache's sequence count
};

// The step graph decode_batched computes, built and allocated by the family.
struct CausalLmStepIO {
  ggml_tensor* ids = nullptr;        // I32 [n]
  ggml_tensor* positions = nullptr;  // I32 [n]
  ggml_tensor* rows = nullptr;       // I64 [n]: the cache row each utterance writes
  ggml_tensor* mask = nullptr;       // F16 [max_n_kv, n]
  ggml_tensor* argmax = nullptr;     // I32 [n]: output
  ggml_cgraph* graph = nullptr;
  int32_t n_ctx = 0;                 // positions per sequence of the cache the graph writes
};

struct CausalLmBatchState {
  std::vector<uint8_t> active;
  std::vector<int32_t> next_token;
  std::vector<int32_t> n_past;
};

struct CausalLmDecodeStats {
  int32_t steps = 0;
  int64_t elapsed_us = 0;
};

// A context and the back-end buffer holding its tensors (packed weights).
struct WeightBuffer {
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
};

struct GateUpEntry {
  ggml_tensor* gate = nullptr;   // [hidden, intermediate]
  ggml_tensor* up = nullptr;     // [hidden, intermediate]
  ggml_tensor** dest = nullptr;  // receives the packed [hidden, 2 intermediate]
};

// Fuses each layer's gate and up weights into one tensor, gate rows first.
// 4 for bad arguments or sizes, 7 when ggml cannot make or allocate them; what
// was made stays in `out` for free_weight_buffer.
orlay_status pack_gate_up(ggml_backend_t backend, int32_t hidden, int32_t intermediate,
                          const std::vector<GateUpEntry>& entries, WeightBuffer& out, const char* who);
void free_weight_buffer(WeightBuffer& wb) noexcept;

// The prefill chunk length: ORLAY_PREFILL_CHUNK (1..32768), else 2048.
int32_t prefill_chunk_size();

namespace causal_lm {

inline constexpr int32_t kDefaultPrefillChunk = 2048;
inline constexpr int32_t kMaxPrefillChunk = 32768;

// The cache element type for a session's kv_type (0 default, 1 F32, 2 F16):
// F32 for 1, F16 for everything else.
ggml_type kv_element_type(int32_t session_kv_type);

bool kv_init(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_kv_heads, int32_t head_dim,
             int32_t n_layers, ggml_type type);
// n_seq sequences; 1 or less makes a single-utterance cache.
bool kv_init_batched(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_kv_heads, int32_t head_dim,
                     int32_t n_layers, ggml_type type, int32_t n_seq);
// The cache size for a requested length: 1024, 2048, 4096, then multiples of
// 4096, capped at the limit (0 for a limit below 1).
int32_t kv_capacity(int32_t request, int32_t limit);
// Replaces a single-sequence cache by a larger one, keeping its first n_past
// positions. False (nothing changed) when it cannot or need not.
bool kv_grow(KvCache& cache, ggml_backend_t backend, int32_t new_n_ctx, int32_t n_kv_heads, int32_t head_dim,
             int32_t n_layers);
// Frees the buffer and the context; n_ctx and n_seq stay.
void kv_free(KvCache& cache) noexcept;

// Rows of T x max_n_kv F16 values: row r opens columns 0 .. n_past + r.
void build_prefill_mask(uint16_t* mask, int32_t max_n_kv, int32_t T, int32_t n_past);

// Uploads `count` positions (I32) and the same values as cache rows (I64);
// either tensor may be NULL. False with a message, and nothing written, when
// a value is outside 0 .. n_ctx - 1 or a tensor does not hold `count` values.
bool upload_positions(ggml_tensor* positions, ggml_tensor* rows, const int32_t* values, int64_t count,
                      int32_t n_ctx);

// The layer builders. x is hidden x T (x n in the batched builders); each
// returns the layer output of x's shape (one token with last_row_only), or
// NULL after one line when the inputs disagree. Cache writes are graph nodes
// of their own.
ggml_tensor* block_prefill(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const CausalLmLayerWeights& w,
                           const CausalLmHparams& hp, const KvCache& cache, int32_t layer, int32_t T,
                           ggml_tensor* mask, ggml_tensor* positions, const CausalLmPrefillOptions& options);
ggml_tensor* block_prefill_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                                   const CausalLmLayerWeights& w, const CausalLmHparams& hp, const KvCache& cache,
                                   int32_t layer, int32_t T, int32_t n_batch, ggml_tensor* mask,
                                   ggml_tensor* positions, ggml_tensor* rows, bool use_flash);
ggml_tensor* block_step(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const CausalLmLayerWeights& w,
                        const CausalLmHparams& hp, const KvCache& cache, int32_t layer, int32_t n_kv,
                        ggml_tensor* mask, ggml_tensor* position, ggml_tensor* row, bool use_flash);
ggml_tensor* block_step_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                                const CausalLmLayerWeights& w, const CausalLmHparams& hp, const KvCache& cache,
                                int32_t layer, int32_t n_kv, int32_t n_batch, ggml_tensor* mask,
                                ggml_tensor* positions, ggml_tensor* rows, bool use_flash);
ggml_tensor* block_chunk(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const CausalLmLayerWeights& w,
                         const CausalLmHparams& hp, const KvCache& cache, int32_t layer, int32_t T, int32_t n_kv,
                         ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* rows, bool use_flash);

// With dumps on, the builders keep a layer's intermediate values under
// "blk.<layer>.<tap>"; this writes those found in a computed graph.
inline constexpr const char* kBlockTaps[] = {"q", "k", "v", "attn", "attn_res", "out"};
void dump_block_taps(ggml_cgraph* graph, int32_t layer, const char* stage);

// Greedy decoding of n utterances through one allocated step graph computed
// on the session's threads. Appends each utterance's generated tokens to
// `outputs` (an end token is kept); `stats` and `stop_reasons` (0 end or
// inactive, 1 budget or context, 2 repetition) when given. 1 for a state or
// step graph that does not fit, 13 on abort, 8 on a failed step; outputs
// appended so far stay.
orlay_status decode_batched(orlay_session* session, ggml_backend_sched_t sched, const CausalLmStepIO& io,
                            int32_t n, int32_t max_n_kv, int32_t eos, int32_t budget,
                            const CausalLmBatchState& state, std::vector<std::vector<int32_t>>& outputs,
                            CausalLmDecodeStats* stats = nullptr, std::vector<uint8_t>* stop_reasons = nullptr);

}  // namespace causal_lm
}  // namespace orlay
