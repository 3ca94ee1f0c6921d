// What the audio-language families' load and session hooks share around
// their own tables: the model and session entries, the reading of a key
// table, the file's header steps, the tokenizer's ids, the decoder's context
// budget, the stack-count checks, the decoder layer's catalogue rows and the
// log-mel front end built from the file's tables.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "causal_lm/lm_weights.h"
#include "frontend/mel_frontend.h"
#include "gguf.h"
#include "gguf/gguf_keys.h"
#include "model/arch_descriptor.h"
#include "model/gguf_loader.h"
#include "model/model.h"
#include "model/weight_store.h"
#include "session/recognition_session.h"
#include "session/session_graph.h"
#include "tokenizer/tokenizer.h"

namespace orlay::causal_lm {

// The family's load hook: a new Model of `descriptor`, filled by `load_into`
// and handed out with its load time; nothing is handed out when it fails.
template <typename Model>
orlay_status load_family_model(const ArchDescriptor& descriptor, GgufLoader& loader, const orlay_model_params& params,
                               orlay_model** out,
                               orlay_status (*load_into)(Model&, GgufLoader&, const orlay_model_params&)) {
  if (out == nullptr || loader.ctx == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  const int64_t start = engine_now_us();
  auto model = std::make_unique<Model>();
  model->descriptor = &descriptor;
  if (const orlay_status s = load_into(*model, loader, params); s != ORLAY_OK) return s;
  model->load_time_us = engine_now_us() - start;
  *out = model.release();
  return ORLAY_OK;
}

// The caller's model, thread count, cache type and context length (the
// latter only from parameters that hold it) for a new session.
void take_session_params(orlay_session& session, orlay_model* model, const orlay_session_params& params);

template <typename Session>
std::unique_ptr<Session> new_session(orlay_model* model, const orlay_session_params& params) {
  auto s = std::make_unique<Session>();
  take_session_params(*s, model, params);
  return s;
}

// Reads a family's keys in table order with the engine's typed readers. The
// first failure (logged by its reader, naming `who`) ends the reading: the
// later calls read nothing and status() keeps that failure.
class KeyReader {
 public:
  KeyReader(const gguf_context* ctx, const char* who) : ctx_(ctx), who_(who) {}

  KeyReader& i32(const std::string& key, int32_t& out);                                 // required UINT32 count
  // A required FLOAT32, finite and inside `range`.
  KeyReader& f32(const std::string& key, float& out, FloatRange range = kAnyFinite);
  KeyReader& eps(const std::string& key, float& out);  // required FLOAT32, finite and not negative
  KeyReader& str(const std::string& key, std::string& out);                             // required STRING
  KeyReader& flag(const std::string& key, bool def, bool& out);                         // optional BOOL
  KeyReader& str_or(const std::string& key, const std::string& def, std::string& out);  // optional STRING

  // The decoder's keys under `prefix` (n_layers, hidden_size,
  // intermediate_size, n_heads, n_kv_heads, head_dim, hidden_act,
  // rms_norm_eps, rope_theta) into the Hparams' dec_* fields.
  template <typename Hparams>
  KeyReader& decoder(const std::string& prefix, Hparams& hp) {
    return i32(prefix + "n_layers", hp.dec_n_layers)
        .i32(prefix + "hidden_size", hp.dec_hidden_size)
        .i32(prefix + "intermediate_size", hp.dec_intermediate_size)
        .i32(prefix + "n_heads", hp.dec_n_heads)
        .i32(prefix + "n_kv_heads", hp.dec_n_kv_heads)
        .i32(prefix + "head_dim", hp.dec_head_dim)
        .str(prefix + "hidden_act", hp.dec_hidden_act)
        .eps(prefix + "rms_norm_eps", hp.dec_rms_norm_eps)
        .f32(prefix + "rope_theta", hp.dec_rope_theta, kPositive);
  }

  orlay_status status() const { return status_; }
  bool ok() const { return status_ == ORLAY_OK; }

 private:
  const gguf_context* ctx_;
  const char* who_;
  orlay_status status_ = ORLAY_OK;
};

// The first steps of a family's load once it has set its capability
// defaults: the variant (the file's, else `default_variant`), the capability
// and language keys, then the tokenizer.
orlay_status read_model_header(GgufLoader& loader, const char* default_variant, orlay_model& model, Tokenizer& tok);

// The tokenizer's size and bos/eos ids into the family's n_vocab, bos_id and
// eos_id; "<who>: tokenizer vocab (N) != decoder vocab_size (M)" when its
// vocabulary is not the decoder's.
orlay_status check_tokenizer_vocab(int32_t n_vocab, int32_t decoder_vocab, const char* who);
template <typename Hparams>
orlay_status take_tokenizer_ids(const Tokenizer& tok, int32_t decoder_vocab, const char* who, Hparams& hp) {
  hp.n_vocab = static_cast<int32_t>(std::min<size_t>(tok.pieces.size(), INT32_MAX));
  hp.bos_id = tok.bos_id;
  hp.eos_id = tok.eos_id;
  return check_tokenizer_vocab(hp.n_vocab, decoder_vocab, who);
}

// One id of the tokenizer a prompt needs, and where it goes.
struct PieceId {
  const char* piece;
  int32_t* id;
};
// "<who>: chat-template piece "<piece>" not in tokenizer" for the first
// piece the tokenizer lacks.
orlay_status look_up_chat_pieces(const Tokenizer& tok, std::initializer_list<PieceId> pieces, const char* who);

// The decoder's positions shared out (orlay_model::ContextBudget): all of
// them, the prompt's and the output's reserves, the audio one position
// stands for, and the cache's values per position (keys and values of every
// layer).
orlay_model::ContextBudget decoder_budget(int32_t max_positions, int32_t prompt_reserve, int32_t generation_reserve,
                                          double audio_ms_per_position, int32_t n_layers, int32_t n_kv_heads,
                                          int32_t head_dim);

// A stack the file sizes by a count: the count, the tensors each item has in
// the file, and its name in the failure line.
struct StackCount {
  int64_t count;
  int64_t tensors_per_item;
  const char* what;
};
// check_count_fits for each stack in turn; the first failure ends it.
orlay_status check_counts_fit(const gguf_context* ctx, std::initializer_list<StackCount> stacks, const char* who);

// The model's slots for one decoder layer's tensors; NULL q_norm and k_norm
// for a layer without per-head norms.
struct DecoderLayerSlots {
  ggml_tensor** norm_attn = nullptr;
  ggml_tensor** norm_ffn = nullptr;
  ggml_tensor** q = nullptr;
  ggml_tensor** k = nullptr;
  ggml_tensor** v = nullptr;
  ggml_tensor** o = nullptr;
  ggml_tensor** q_norm = nullptr;
  ggml_tensor** k_norm = nullptr;
  ggml_tensor** gate = nullptr;
  ggml_tensor** up = nullptr;
  ggml_tensor** down = nullptr;
};
DecoderLayerSlots layer_slots(DecoderBlock& b, bool head_norms);

struct DecoderSizes {
  int64_t hidden = 0;
  int64_t intermediate = 0;
  int64_t n_heads = 0;
  int64_t n_kv_heads = 0;
  int64_t head_dim = 0;
};

// One layer's rows under `prefix` (e.g. "dec.blocks.3."), in file order:
// norm_attn, norm_ffn, attn.q/k/v/o, [attn.q_norm, attn.k_norm], ffn.gate,
// ffn.up, ffn.down; norms F32, matrices of the weight-matrix types.
void add_decoder_layer(std::vector<TensorSpec>& t, const std::string& prefix, const DecoderLayerSlots& slots,
                       const DecoderSizes& sizes);
// Every block, "<part>N." each.
void add_decoder_blocks(std::vector<TensorSpec>& t, const char* part, std::vector<DecoderBlock>& blocks,
                        const DecoderSizes& sizes, bool head_norms);

// Reads the file's "frontend.mel_filterbank" (n_fft/2 + 1 by n_mels) and
// "frontend.window" (win_length values) into `config` when it holds them,
// checks the configuration and builds `frontend` from it. A table of the
// wrong type or size fails (its reader logs why); a configuration the front
// end refuses logs "<who>: <refusal>: <why>".
orlay_status build_mel_frontend(const GgufLoader& loader, const char* who, MelFrontendConfig config,
                                const char* refusal, std::optional<MelFrontend>& frontend);

}  // namespace orlay::causal_lm
