// What the audio-language families share around their causal-LM decoder:
// the decoder layer as the file holds it and its view for the block
// builders, the load of the file's weights (the gate/up pairs packed last)
// and the family's optional counts.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "causal_lm/causal_lm.h"
#include "causal_lm/spliced_decoder.h"
#include "gguf.h"
#include "model/model.h"
#include "model/weight_store.h"

namespace orlay::causal_lm {

// One pre-norm decoder layer as the file holds it.
struct DecoderBlock {
  ggml_tensor* norm_attn = nullptr;
  ggml_tensor* norm_ffn = nullptr;
  ggml_tensor* q = nullptr;
  ggml_tensor* k = nullptr;
  ggml_tensor* v = nullptr;
  ggml_tensor* o = nullptr;
  ggml_tensor* q_norm = nullptr;  // NULL without per-head norms
  ggml_tensor* k_norm = nullptr;
  ggml_tensor* gate = nullptr;
  ggml_tensor* up = nullptr;
  ggml_tensor* down = nullptr;
  ggml_tensor* gate_up = nullptr;  // packed at load
};

// The layer for the block builders: through its packed gate/up weights when
// `packed` and packed, else through the separate gate and up.
CausalLmLayerWeights layer_view(const DecoderBlock& b, bool packed = true);

// The block hyper-parameters of a family whose Hparams name them dec_n_heads,
// dec_n_kv_heads, dec_head_dim, dec_max_position_embeddings (the rotary
// context), dec_rms_norm_eps and dec_rope_theta.
template <typename Hparams>
CausalLmHparams decoder_params(const Hparams& hp) {
  CausalLmHparams p;
  p.n_heads = hp.dec_n_heads;
  p.n_kv_heads = hp.dec_n_kv_heads;
  p.head_dim = hp.dec_head_dim;
  p.rope_n_ctx = hp.dec_max_position_embeddings;
  p.rms_eps = hp.dec_rms_norm_eps;
  p.rope_theta = hp.dec_rope_theta;
  return p;
}

// The spliced decoder graphs over DecoderBlocks; a NULL `output` leaves the
// token embedding as the head.
SplicedDecoder spliced_decoder(const char* who, const std::vector<DecoderBlock>& blocks, const CausalLmHparams& params,
                               ggml_tensor* token_embd, ggml_tensor* output_norm, ggml_tensor* output, int32_t hidden,
                               int32_t vocab);

// A decoder's layers for the block builders. The *_layers functions run x
// through every layer with one builder; NULL after "<what>: block N failed"
// when the builder refuses (it has logged its own reason first).
struct LayerStack {
  const std::vector<DecoderBlock>* blocks = nullptr;
  CausalLmHparams params;
};

// The layer stack and the spliced view of a family whose Weights name its
// decoder dec_blocks, token_embd and output_norm, and whose Hparams name
// dec_hidden_size and dec_vocab_size besides decoder_params' keys.
template <typename Weights, typename Hparams>
LayerStack layer_stack(const Weights& w, const Hparams& hp) {
  return {&w.dec_blocks, decoder_params(hp)};
}
template <typename Weights, typename Hparams>
SplicedDecoder spliced_view(const char* who, const Weights& w, const Hparams& hp, ggml_tensor* output = nullptr) {
  return spliced_decoder(who, w.dec_blocks, decoder_params(hp), w.token_embd, w.output_norm, output, hp.dec_hidden_size,
                         hp.dec_vocab_size);
}

// `options.last_row_only` applies to the last layer; `each` (optional) sees
// every layer's output.
ggml_tensor* prefill_layers(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const LayerStack& stack,
                            const KvCache& cache, int32_t t, ggml_tensor* mask, ggml_tensor* positions,
                            const CausalLmPrefillOptions& options, const char* what,
                            const std::function<void(int32_t, ggml_tensor*)>& each = nullptr);
ggml_tensor* chunk_layers(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const LayerStack& stack,
                          const KvCache& cache, int32_t t, int32_t n_kv, ggml_tensor* mask, ggml_tensor* positions,
                          ggml_tensor* rows, bool flash, const char* what);
ggml_tensor* step_layers(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const LayerStack& stack,
                         const KvCache& cache, int32_t n_kv, ggml_tensor* mask, ggml_tensor* position, ggml_tensor* row,
                         bool flash, const char* what);
ggml_tensor* prefill_batched_layers(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const LayerStack& stack,
                                    const KvCache& cache, int32_t t, int32_t n_batch, ggml_tensor* mask,
                                    ggml_tensor* positions, ggml_tensor* rows, bool flash, const char* what);
ggml_tensor* step_batched_layers(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const LayerStack& stack,
                                 const KvCache& cache, int32_t n_kv, int32_t n_batch, ggml_tensor* mask,
                                 ggml_tensor* positions, ggml_tensor* rows, bool flash, const char* what);

// The layers' gate/up pairs, each packed into its layer's gate_up.
std::vector<GateUpEntry> gate_up_entries(std::vector<DecoderBlock>& blocks);

// The steps of load_model_weights that are the family's own.
struct WeightsLoad {
  const char* path = nullptr;
  const orlay_model_params* params = nullptr;
  const char* who = "";
  // Binds the file's tensor descriptors to the model's slots, with the
  // family's checks.
  std::function<orlay_status(ggml_context*)> bind;
  // Optional: runs on the read weights before the packing.
  std::function<orlay_status()> after_read;
  // Optional: the gate/up pairs to pack, [hidden, intermediate] each, and
  // the buffer that holds the packed tensors.
  std::function<std::vector<GateUpEntry>()> gate_up;
  int32_t hidden = 0;
  int32_t intermediate = 0;
  WeightBuffer* packed = nullptr;
  // The weight buffer's failure line when the family words it its own way.
  const char* alloc_failure_line = nullptr;
};

// The plan for a decoder whose gate/up pairs `gate_up` gives, packed into
// `packed`; bind (and after_read) are the family's to set.
WeightsLoad packed_weights_load(const char* path, const orlay_model_params& params, const char* who,
                                std::function<std::vector<GateUpEntry>()> gate_up, int32_t hidden, int32_t intermediate,
                                WeightBuffer& packed);
// The same for a decoder held as DecoderBlocks.
WeightsLoad decoder_weights_load(const char* path, const orlay_model_params& params, const char* who,
                                 std::vector<DecoderBlock>& blocks, int32_t hidden, int32_t intermediate,
                                 WeightBuffer& packed);

// Reopens the file for its tensors, checks that each lies inside it, binds
// them, chooses the back ends (the model names the primary), allocates and
// reads the tensors into the store, runs after_read and packs the gate/up
// pairs (the packed buffer freed again when packing fails).
orlay_status load_model_weights(orlay_model& model, WeightStore& store, const WeightsLoad& load);

}  // namespace orlay::causal_lm
