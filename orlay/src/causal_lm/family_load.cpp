/*
 * Turns an audio-language model file's metadata into the pieces a family's loader needs, and
 * refuses files whose numbers do not agree. Keys are read through a chain that stops at its first
 * failure, and the sizes obtained that way feed the catalogue of decoder tensors. That catalogue
 * pairs each tensor name with a type list, a shape and the address of the model pointer to fill,
 * so the blocks must already exist at their final place. The remaining helpers check the tokenizer
 * against the decoder, work out the cache cost per position and build the log-mel front end.
 */
#include "causal_lm/family_load.h"

#include <utility>

#include "core/model_file_steps.h"
#include "frontend/frontend_config.h"
#include "gguf/gguf_keys.h"
#include "gguf/tensor_loading.h"

namespace orlay::causal_lm {

void take_session_params(orlay_session& session, orlay_model* model, const orlay_session_params& params) {
  session.model = model;
  session.n_threads = params.n_threads;
  session.kv_type = params.kv_type;
  // A caller's struct too short to hold n_ctx must not be read there; 0 is what context_limit
  // takes as unset.
  session.n_ctx = params.struct_size >= 20 ? params.n_ctx : 0;
}

// The readers below share this shape. After a failure the remaining `out` arguments keep whatever
// they held, so status() has to be checked before the fields are used.
KeyReader& KeyReader::i32(const std::string& key, int32_t& out) {
  if (ok()) status_ = gguf_require_i32(ctx_, key.c_str(), who_, out);
  return *this;
}

KeyReader& KeyReader::f32(const std::string& key, float& out, FloatRange range) {
  if (ok()) status_ = gguf_require_f32_in(ctx_, key.c_str(), who_, range, out);
  return *this;
}

KeyReader& KeyReader::eps(const std::string& key, float& out) {
  if (ok()) status_ = gguf_require_eps(ctx_, key.c_str(), who_, out);
  return *this;
}

KeyReader& KeyReader::str(const std::string& key, std::string& out) {
  if (ok()) status_ = gguf_require_string(ctx_, key.c_str(), who_, out);
  return *this;
}

KeyReader& KeyReader::flag(const std::string& key, bool def, bool& out) {
  if (ok()) status_ = gguf_get_bool_or(ctx_, key.c_str(), who_, def, out);
  return *this;
}

KeyReader& KeyReader::str_or(const std::string& key, const std::string& def, std::string& out) {
  if (ok()) status_ = gguf_get_string_or(ctx_, key.c_str(), who_, def, out);
  return *this;
}

orlay_status read_model_header(GgufLoader& loader, const char* default_variant, orlay_model& model, Tokenizer& tok) {
  model.variant = loader.variant.empty() ? default_variant : loader.variant;
  model.backend_name.clear();
  return read_caps_and_tokenizer(loader.ctx, model, tok);
}

// The sizes must be equal, not merely large enough: a tokenizer of 1000 pieces with a decoder of
// 1024 rows is refused.
orlay_status check_tokenizer_vocab(int32_t n_vocab, int32_t decoder_vocab, const char* who) {
  if (n_vocab != decoder_vocab) {
    return load_refusal("%s: tokenizer vocab (%d) != decoder vocab_size (%d)", who, n_vocab, decoder_vocab);
  }
  return ORLAY_OK;
}

// The id is stored before it is tested, so on failure the earlier targets are already filled and
// the failing one holds a negative value.
orlay_status look_up_chat_pieces(const Tokenizer& tok, std::initializer_list<PieceId> pieces, const char* who) {
  for (const PieceId& p : pieces) {
    *p.id = tok.token_to_id(p.piece);
    if (*p.id < 0) return load_refusal("%s: chat-template piece \"%s\" not in tokenizer", who, p.piece);
  }
  return ORLAY_OK;
}

orlay_model::ContextBudget decoder_budget(int32_t max_positions, int32_t prompt_reserve, int32_t generation_reserve,
                                          double audio_ms_per_position, int32_t n_layers, int32_t n_kv_heads,
                                          int32_t head_dim) {
  // The leading 2 stands for keys and values, and being 64-bit it keeps the whole product from
  // overflowing int32_t. With 28 layers, 2 key/value heads and head_dim 128 it gives 2 * 28 * 2 *
  // 128 = 14336 values per position.
  const int64_t kv_values = int64_t{2} * n_layers * n_kv_heads * head_dim;
  return {true, max_positions, prompt_reserve, generation_reserve, audio_ms_per_position, kv_values};
}

orlay_status check_counts_fit(const gguf_context* ctx, std::initializer_list<StackCount> stacks, const char* who) {
  for (const StackCount& st : stacks) {
    if (const orlay_status s = check_count_fits(ctx, st.count, st.tensors_per_item, st.what, who); s != ORLAY_OK) {
      return s;
    }
  }
  return ORLAY_OK;
}

// The slots are addresses inside `b`, so the block must not move, for instance through its vector
// growing, while they are in use. The initializer is positional and has to follow the field order
// of DecoderLayerSlots.
DecoderLayerSlots layer_slots(DecoderBlock& b, bool head_norms) {
  ggml_tensor** q_norm = head_norms ? &b.q_norm : nullptr;
  ggml_tensor** k_norm = head_norms ? &b.k_norm : nullptr;
  return {&b.norm_attn, &b.norm_ffn, &b.q, &b.k, &b.v, &b.o, q_norm, k_norm, &b.gate, &b.up, &b.down};
}

void add_decoder_layer(std::vector<TensorSpec>& t, const std::string& prefix, const DecoderLayerSlots& slots,
                       const DecoderSizes& sizes) {
  static const std::vector<ggml_type> kF32 = {GGML_TYPE_F32};
  const std::vector<ggml_type>& matrix = kWeightMatrixTypes;
  const int64_t h = sizes.hidden;
  const int64_t i = sizes.intermediate;
  // Head count times head size need not equal `hidden`: 16 heads of 128 give q = 2048 even when
  // hidden is 1024, and 8 key/value heads give kv = 1024.
  const int64_t q = sizes.n_heads * sizes.head_dim;
  const int64_t kv = sizes.n_kv_heads * sizes.head_dim;
  t.push_back({prefix + "norm_attn.weight", slots.norm_attn, kF32, {h}});
  t.push_back({prefix + "norm_ffn.weight", slots.norm_ffn, kF32, {h}});
  // Shapes follow ggml's order with the input width first, which is why the projections back to
  // `hidden`, attn.o and ffn.down, have theirs reversed.
  t.push_back({prefix + "attn.q.weight", slots.q, matrix, {h, q}});
  t.push_back({prefix + "attn.k.weight", slots.k, matrix, {h, kv}});
  t.push_back({prefix + "attn.v.weight", slots.v, matrix, {h, kv}});
  t.push_back({prefix + "attn.o.weight", slots.o, matrix, {q, h}});
  // These norms act on a single head's values, so their length is head_dim and not q or kv.
  if (slots.q_norm != nullptr) t.push_back({prefix + "attn.q_norm.weight", slots.q_norm, kF32, {sizes.head_dim}});
  if (slots.k_norm != nullptr) t.push_back({prefix + "attn.k_norm.weight", slots.k_norm, kF32, {sizes.head_dim}});
  t.push_back({prefix + "ffn.gate.weight", slots.gate, matrix, {h, i}});
  t.push_back({prefix + "ffn.up.weight", slots.up, matrix, {h, i}});
  t.push_back({prefix + "ffn.down.weight", slots.down, matrix, {i, h}});
}

void add_decoder_blocks(std::vector<TensorSpec>& t, const char* part, std::vector<DecoderBlock>& blocks,
                        const DecoderSizes& sizes, bool head_norms) {
  // Block n gets the prefix `part` + n + ".", so `blocks` must be sized to the layer count
  // beforehand; an empty vector adds no rows.
  for (size_t n = 0; n < blocks.size(); ++n) {
    add_decoder_layer(t, std::string(part) + std::to_string(n) + ".", layer_slots(blocks[n], head_norms), sizes);
  }
}

orlay_status build_mel_frontend(const GgufLoader& loader, const char* who, MelFrontendConfig config,
                                const char* refusal, std::optional<MelFrontend>& frontend) {
  // A real transform of n_fft samples has n_fft/2 + 1 distinct bins: n_fft=400 gives 201, and with
  // 80 mel bands the filterbank must hold 16080 values.
  const size_t bins = static_cast<size_t>(config.n_fft / 2 + 1);
  // An absent table is accepted and leaves the check below to judge the configuration without it;
  // results above READ_TENSOR_ABSENT fail the load. The window is not read once the filterbank has
  // failed.
  if (read_tensor_f32_host(loader.ctx, loader.path.c_str(), "frontend.mel_filterbank",
                           bins * static_cast<size_t>(config.n_mels), who,
                           config.mel_filterbank) > READ_TENSOR_ABSENT ||
      read_tensor_f32_host(loader.ctx, loader.path.c_str(), "frontend.window", static_cast<size_t>(config.win_length),
                           who, config.window_table) > READ_TENSOR_ABSENT) {
    return ORLAY_ERR_GGUF_LOAD;
  }
  if (std::string why; !check_mel_frontend_config(config, why)) {
    return load_refusal("%s: %s: %s", who, refusal, why.c_str());
  }
  // Reached only with an accepted configuration, so a refusal leaves the caller's existing front
  // end in place.
  frontend.reset();
  frontend.emplace(std::move(config));
  return ORLAY_OK;
}

}  // namespace orlay::causal_lm
