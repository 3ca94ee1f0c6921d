/*
 * Carries decoder layers from the model file to the graph builders. Loading binds tensor
 * descriptors to the blocks, allocates and reads their data, then packs each gate/up pair. At
 * graph time every *_layers function goes through run_layers, which turns each DecoderBlock into a
 * fresh view and chains the block builder's output into the next layer. Views pick the packed
 * weights only if packing has already filled gate_up, so load first and build views afterwards.
 */
#include "causal_lm/lm_weights.h"

#include <memory>
#include <utility>

#include "core/log.h"
#include "gguf/gguf_keys.h"
#include "gguf/tensor_loading.h"

namespace orlay::causal_lm {
namespace {

// Releases the file's metadata on each early return of load_model_weights.
struct GgufCloser {
  void operator()(gguf_context* g) const { gguf_free(g); }
};

}  // namespace

CausalLmLayerWeights layer_view(const DecoderBlock& b, bool packed) {
  CausalLmLayerWeights v;
  v.attn_norm = b.norm_attn;
  v.ffn_norm = b.norm_ffn;
  v.attn_q = b.q;
  v.attn_k = b.k;
  v.attn_v = b.v;
  v.attn_o = b.o;
  v.q_norm = b.q_norm;
  v.k_norm = b.k_norm;
  v.ffn_down = b.down;
  // Only one form is set: either the packed tensor or the separate pair. An unpacked layer falls
  // back to the pair even when `packed` is true.
  if (packed && b.gate_up != nullptr) {
    v.ffn_gate_up = b.gate_up;
  } else {
    v.ffn_gate = b.gate;
    v.ffn_up = b.up;
  }
  return v;
}

namespace {

// Runs x through every layer with `build` (layer, its view, x).
template <typename Build>
ggml_tensor* run_layers(ggml_tensor* x, const LayerStack& stack, const char* what, Build build,
                        const std::function<void(int32_t, ggml_tensor*)>& each = nullptr) {
  // A null stack, like a null x, returns NULL without a log line; an empty stack returns x
  // unchanged.
  if (stack.blocks == nullptr) return nullptr;
  const auto n = static_cast<int32_t>(stack.blocks->size());
  for (int32_t l = 0; l < n && x != nullptr; ++l) {
    x = build(l, layer_view((*stack.blocks)[static_cast<size_t>(l)]), x);
    if (x == nullptr) {
      engine_log(ORLAY_LOG_ERROR, "%s: block %d failed", what, l);
    } else if (each) {
      // Called only for a layer that succeeded, before the next one is built.
      each(l, x);
    }
  }
  return x;
}

}  // namespace

ggml_tensor* prefill_layers(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const LayerStack& stack,
                            const KvCache& cache, int32_t t, ggml_tensor* mask, ggml_tensor* positions,
                            const CausalLmPrefillOptions& options, const char* what,
                            const std::function<void(int32_t, ggml_tensor*)>& each) {
  // -1 matches no layer, which covers a missing or empty stack.
  const auto last = stack.blocks != nullptr ? static_cast<int32_t>(stack.blocks->size()) - 1 : -1;
  return run_layers(
      x, stack, what,
      [&](int32_t l, const CausalLmLayerWeights& w, ggml_tensor* in) {
        CausalLmPrefillOptions o = options;
        // Earlier layers must keep all their rows, since the next layer attends over them. In a
        // stack of 4, only layer 3 can receive the flag, and only if the caller asked for it.
        o.last_row_only = options.last_row_only != 0 && l == last ? 1 : 0;
        return block_prefill(ctx, graph, in, w, stack.params, cache, l, t, mask, positions, o);
      },
      each);
}

// Unlike prefill_layers, this passes n_kv and the cache rows on to the builder, the same for each
// layer; only the layer index and weights change.
ggml_tensor* chunk_layers(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const LayerStack& stack,
                          const KvCache& cache, int32_t t, int32_t n_kv, ggml_tensor* mask, ggml_tensor* positions,
                          ggml_tensor* rows, bool flash, const char* what) {
  return run_layers(x, stack, what, [&](int32_t l, const CausalLmLayerWeights& w, ggml_tensor* in) {
    return block_chunk(ctx, graph, in, w, stack.params, cache, l, t, n_kv, mask, positions, rows, flash);
  });
}

ggml_tensor* step_layers(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const LayerStack& stack,
                         const KvCache& cache, int32_t n_kv, ggml_tensor* mask, ggml_tensor* position, ggml_tensor* row,
                         bool flash, const char* what) {
  return run_layers(x, stack, what, [&](int32_t l, const CausalLmLayerWeights& w, ggml_tensor* in) {
    return block_step(ctx, graph, in, w, stack.params, cache, l, n_kv, mask, position, row, flash);
  });
}

ggml_tensor* prefill_batched_layers(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const LayerStack& stack,
                                    const KvCache& cache, int32_t t, int32_t n_batch, ggml_tensor* mask,
                                    ggml_tensor* positions, ggml_tensor* rows, bool flash, const char* what) {
  return run_layers(x, stack, what, [&](int32_t l, const CausalLmLayerWeights& w, ggml_tensor* in) {
    return block_prefill_batched(ctx, graph, in, w, stack.params, cache, l, t, n_batch, mask, positions, rows, flash);
  });
}

ggml_tensor* step_batched_layers(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const LayerStack& stack,
                                 const KvCache& cache, int32_t n_kv, int32_t n_batch, ggml_tensor* mask,
                                 ggml_tensor* positions, ggml_tensor* rows, bool flash, const char* what) {
  return run_layers(x, stack, what, [&](int32_t l, const CausalLmLayerWeights& w, ggml_tensor* in) {
    return block_step_batched(ctx, graph, in, w, stack.params, cache, l, n_kv, n_batch, mask, positions, rows, flash);
  });
}

SplicedDecoder spliced_decoder(const char* who, const std::vector<DecoderBlock>& blocks, const CausalLmHparams& params,
                               ggml_tensor* token_embd, ggml_tensor* output_norm, ggml_tensor* output, int32_t hidden,
                               int32_t vocab) {
  SplicedDecoder d;
  d.who = who;
  d.token_embd = token_embd;
  d.output_norm = output_norm;
  d.output = output;
  // Copies tensor pointers, not blocks: a gate_up packed after this call would not be seen by the
  // decoder.
  for (const DecoderBlock& b : blocks) d.layers.push_back(layer_view(b));
  d.params = params;
  d.hidden = hidden;
  d.vocab = vocab;
  return d;
}

// The entries point into the blocks' gate_up slots, so the vector must not be resized or destroyed
// until the packing has written them.
std::vector<GateUpEntry> gate_up_entries(std::vector<DecoderBlock>& blocks) {
  std::vector<GateUpEntry> entries;
  entries.reserve(blocks.size());
  for (DecoderBlock& b : blocks) entries.push_back({b.gate, b.up, &b.gate_up});
  return entries;
}

WeightsLoad packed_weights_load(const char* path, const orlay_model_params& params, const char* who,
                                std::function<std::vector<GateUpEntry>()> gate_up, int32_t hidden, int32_t intermediate,
                                WeightBuffer& packed) {
  WeightsLoad load;
  load.path = path;
  // Borrowed, as `packed` is below: both have to outlive the load that uses this plan.
  load.params = &params;
  load.who = who;
  load.gate_up = std::move(gate_up);
  load.hidden = hidden;
  load.intermediate = intermediate;
  load.packed = &packed;
  return load;
}

WeightsLoad decoder_weights_load(const char* path, const orlay_model_params& params, const char* who,
                                 std::vector<DecoderBlock>& blocks, int32_t hidden, int32_t intermediate,
                                 WeightBuffer& packed) {
  // Captured by reference and run only at packing time, because the gate and up pointers are not
  // set until bind has run. `blocks` must therefore stay alive until the load ends.
  return packed_weights_load(
      path, params, who, [&blocks] { return gate_up_entries(blocks); }, hidden, intermediate, packed);
}

// Each step relies on the one before, and the first failure ends the load with its status. Work
// already done stays in the store and the model; only the packed buffer is undone here.
orlay_status load_model_weights(orlay_model& model, WeightStore& store, const WeightsLoad& load) {
  if (load.path == nullptr || !load.bind || (load.gate_up && load.packed == nullptr)) {
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  ggml_context* meta = nullptr;
  // no_alloc is true, so `meta` receives tensor descriptors without data.
  const gguf_init_params init = {true, &meta};
  std::unique_ptr<gguf_context, GgufCloser> gguf(gguf_init_from_file(load.path, init));
  if (!gguf) return load_refusal("%s: failed to reopen \"%s\" for tensor data", load.who, load.path);
  if (store.ctx != nullptr) ggml_free(store.ctx);
  // The store holds the context from here on, so the returns below do not free it.
  store.ctx = meta;
  if (const orlay_status s = check_tensor_extents(gguf.get(), load.path, load.who); s != ORLAY_OK) return s;
  // Tensors have shapes but no data yet; checks on values belong in after_read.
  if (const orlay_status s = load.bind(store.ctx); s != ORLAY_OK) return s;
  if (const orlay_status s = store.choose_backends(load.params, ORLAY_BACKEND_AUTO, load.who); s != ORLAY_OK) {
    return s;
  }
  // Set before allocation, so a later failure still leaves the model naming its back end.
  model.primary_backend = store.backends.primary;
  model.backend_name = ggml_backend_name(store.backends.primary);
  // Whatever status allocation gives, the caller sees out of memory.
  if (store.allocate(store.ctx, false, load.who, nullptr, load.alloc_failure_line) != ORLAY_OK) {
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  if (const orlay_status s = load_tensor_data(load.path, gguf.get(), store.ctx, load.who); s != ORLAY_OK) return s;
  // The file metadata is no longer needed; the descriptors live on in store.ctx.
  gguf.reset();
  if (load.after_read) {
    if (const orlay_status s = load.after_read(); s != ORLAY_OK) return s;
  }
  if (!load.gate_up) return ORLAY_OK;
  // gate_up() is called only now, after after_read, so the pairs are packed from weights in their
  // final state.
  const orlay_status s =
      pack_gate_up(store.backends.primary, load.hidden, load.intermediate, load.gate_up(), *load.packed, load.who);
  if (s != ORLAY_OK) free_weight_buffer(*load.packed);
  return s;
}

}  // namespace orlay::causal_lm
