// The voxtral_realtime family: a causal convolution stem and a causal
// sliding-window encoder turn log-mel frames into one audio embedding per
// decoder position; a causal decoder whose feed-forward norm is conditioned
// on a delay adds that embedding to each token embedding and emits one token
// (text or the streaming pad) per audio token. Runs offline (greedy or
// speculative), batched, and as a stream that encodes and decodes as the
// audio arrives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "causal_lm/causal_lm.h"
#include "causal_lm/lm_weights.h"
#include "core/records.h"
#include "frontend/frontend_gguf.h"
#include "frontend/mel_frontend.h"
#include "ggml.h"
#include "gguf.h"
#include "model/arch_descriptor.h"
#include "model/model.h"
#include "model/weight_store.h"
#include "orlay/orlay.h"
#include "session/session.h"
#include "tokenizer/tokenizer.h"

namespace orlay {
class GgufLoader;
}

namespace orlay::voxtral_realtime {

inline constexpr const char* kWho = "voxtral_realtime";
inline constexpr int32_t kLeftPadTokens = 32;
inline constexpr int32_t kRightPadExtra = 11;  // silence tokens after the delay's
inline constexpr int32_t kOfflineDelay = 30;
inline constexpr int32_t kDraftFiller = 32;    // the fixed id of undrafted rows
inline constexpr int32_t kDumpFiller = 11;     // the fixed id filling the dump pass
inline constexpr int32_t kMaxDraft = 8;
inline constexpr int32_t kEncoderChunkFrames = 512;
inline constexpr int32_t kStreamEncoderSlots = 1536;
inline constexpr int32_t kMelOverlapFrames = 4;
inline constexpr uint32_t kStreamExtTag = make_tag("VRST");
inline constexpr uint16_t kF16Zero = 0x0000;       // an open mask cell
inline constexpr uint16_t kF16MinusInf = 0xFC00;   // a closed one
inline constexpr uint64_t kStreamExtSize = 24;

// The stream extension record (caller-owned, 24 bytes).
struct StreamExt {
  uint64_t struct_size;
  uint32_t tag;
  uint32_t unused;
  int32_t num_delay_tokens;  // 1..15 or 30; -1 the model's default
  int32_t step_ms;           // >= 0; -1 takes 1000
};

struct Hparams : MelFrontendKeys {
  int32_t enc_n_layers = 0;
  int32_t enc_d_model = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_n_kv_heads = 0;
  int32_t enc_head_dim = 0;
  int32_t enc_ffn_dim = 0;
  int32_t enc_num_mel_bins = 0;
  int32_t enc_max_position_embeddings = 0;
  int32_t enc_sliding_window = 0;
  float enc_rope_theta = 0.0f;
  float enc_rms_norm_eps = 0.0f;
  std::string enc_hidden_act;
  int32_t downsample_factor = 0;
  int32_t proj_input_dim = 0;
  std::string proj_hidden_act;
  int32_t audio_length_per_tok = 0;
  int32_t dec_n_layers = 0;
  int32_t dec_hidden_size = 0;
  int32_t dec_intermediate_size = 0;
  int32_t dec_n_heads = 0;
  int32_t dec_n_kv_heads = 0;
  int32_t dec_head_dim = 0;
  std::string dec_hidden_act;
  float dec_rms_norm_eps = 0.0f;
  float dec_rope_theta = 0.0f;
  int32_t dec_sliding_window = 0;
  int32_t dec_max_position_embeddings = 0;
  bool dec_tie_word_embeddings = true;
  int32_t vocab_size = 0;
  int32_t default_num_delay_tokens = 0;
  float time_embed_theta = 0.0f;
  int32_t time_embed_dim = 0;
  int32_t ada_hidden = 0;
  int32_t streaming_pad_token_id = 32;
  // From the tokenizer.
  int32_t bos_id = -1;
  int32_t eos_id = -1;
  int32_t n_vocab = 0;
};

struct EncoderBlock {
  ggml_tensor* norm_attn = nullptr;
  ggml_tensor* q_w = nullptr;
  ggml_tensor* q_b = nullptr;
  ggml_tensor* k_w = nullptr;
  ggml_tensor* v_w = nullptr;
  ggml_tensor* v_b = nullptr;
  ggml_tensor* out_w = nullptr;
  ggml_tensor* out_b = nullptr;
  ggml_tensor* norm_ffn = nullptr;
  ggml_tensor* gate = nullptr;
  ggml_tensor* up = nullptr;
  ggml_tensor* down = nullptr;
  ggml_tensor* down_b = nullptr;
};

// The shared decoder layer with its time conditioning.
struct DecoderBlock : causal_lm::DecoderBlock {
  ggml_tensor* ada_1 = nullptr;
  ggml_tensor* ada_2 = nullptr;
};

struct Weights {
  ggml_tensor* conv0_w = nullptr;
  ggml_tensor* conv0_b = nullptr;
  ggml_tensor* conv1_w = nullptr;
  ggml_tensor* conv1_b = nullptr;
  ggml_tensor* final_norm = nullptr;
  std::vector<EncoderBlock> enc_blocks;
  ggml_tensor* proj_1 = nullptr;
  ggml_tensor* proj_2 = nullptr;
  ggml_tensor* token_embd = nullptr;  // also the output head
  std::vector<DecoderBlock> dec_blocks;
  ggml_tensor* output_norm = nullptr;
  ggml_tensor* inv_freq = nullptr;
};

class Model : public orlay_model {
 public:
  Model() = default;
  ~Model() override;
  const Tokenizer* tokenizer() const override { return &tok; }

  Tokenizer tok;
  Hparams hparams;
  Weights weights;
  WeightStore store;
  WeightBuffer packed;
  std::optional<MelFrontend> frontend;
  int32_t bos_id = -1;
  int32_t streaming_pad_id = -1;
  int32_t eos_id = -1;
  int32_t n_left_pad = kLeftPadTokens;
};

class Session : public orlay_session {
 public:
  Session() = default;
  ~Session() override;
  const Model& vm() const { return *static_cast<const Model*>(model); }

  KvCache kv;
  KvCache kv_batched;
  int32_t batched_n = 0;
  int32_t batched_n_ctx = 0;
  std::vector<float> mel;
  std::vector<float> audio_embeds;
  // Time conditioning.
  ggml_context* ada_ctx = nullptr;
  ggml_backend_buffer_t ada_buffer = nullptr;
  ggml_tensor* ada_scale = nullptr;
  int32_t ada_delay = -1;
  bool flash_encoder = true;
  bool flash_decoder = true;
  // The last offline run's decode phases.
  int64_t last_prefill_us = 0;
  int32_t last_passes = 0;  // step or verify graphs computed after the prefill
  // Stream.
  std::vector<float> pcm;
  int32_t delay = -1;
  int32_t step_ms = 1000;
  uint64_t buffered_at_last_step = 0;
  KvCache enc_kv;
  int32_t enc_fill = 0;
  int32_t enc_dropped = 0;  // absolute encoder position of slot 0
  int32_t enc_pos = 0;      // frames encoded so far
  std::vector<float> conv0_cache;
  std::vector<float> conv1_cache;
  int32_t mel_done = 0;
  uint64_t dropped_samples = 0;
  int32_t embed_base = 0;
  std::vector<float> kept_embeds;
  int32_t audio_tokens = 0;
  bool prefilled = false;
  int32_t dec_pos = 0;
  int32_t last_token = 0;
  bool ended = false;
  std::vector<int32_t> generated;
  int32_t final_limit = -1;
  bool truncation_warned = false;
  std::vector<float> dump_logits_prefill;
  std::vector<float> dump_logits_gen8;
  uint64_t t_mel_us = 0, t_conv_us = 0, t_enc_us = 0, t_enc_compute_us = 0, t_dec_us = 0;
};

extern const ArchDescriptor descriptor;

// ---- model file ----
orlay_status load(GgufLoader& loader, const orlay_model_params& params, orlay_model** out);
orlay_status init_context(orlay_model* model, const orlay_session_params& params, orlay_session** out);
orlay_status load_hparams(const gguf_context* ctx, Hparams& hp);
orlay_status bind_tensors(ggml_context* ctx, const Hparams& hp, Weights& w);
std::string tokens_to_text(const Model& model, const std::vector<int32_t>& ids);
void fill_batch_failures(int32_t n, const std::vector<int32_t>& statuses, orlay_session& session);

// Audio-token geometry: samples per audio token, and the padded length of
// a clip of n samples for delay d (left pad, clip, round up, d + 11 tokens).
int64_t samples_per_token(const Model& model);
uint64_t padded_length(const Model& model, uint64_t n, int32_t delay);
// bos, then n_left_pad + d streaming pads.
std::vector<int32_t> build_prompt(const Model& model, int32_t delay);
// The draft length of a run's parameters.
int32_t draft_length(const orlay_run_params* params);

// ---- encoder graphs ----
struct EncoderGraph {
  ggml_tensor* mel = nullptr;
  ggml_tensor* positions = nullptr;
  ggml_tensor* mask = nullptr;
  ggml_tensor* output = nullptr;
  ggml_tensor* stem_out = nullptr;
  ggml_tensor* enc_out = nullptr;
  std::vector<ggml_tensor*> block_outs;
  ggml_cgraph* graph = nullptr;
  int32_t t_enc = 0;
  int32_t n_tokens = 0;
};

struct EncoderBatchedGraph {
  ggml_tensor* mel = nullptr;
  ggml_tensor* positions = nullptr;
  ggml_tensor* mask = nullptr;
  ggml_tensor* output = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t t_enc = 0;
  int32_t n_tokens = 0;
  int32_t n_batch = 0;
};

struct EmbedderChunkGraph {
  ggml_tensor* mel = nullptr;
  ggml_tensor* conv0_cache = nullptr;
  ggml_tensor* conv1_cache = nullptr;
  ggml_tensor* output = nullptr;
  ggml_tensor* conv1_next = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t n_out = 0;
};

struct EncoderChunkGraph {
  ggml_tensor* embed_in = nullptr;
  ggml_tensor* positions = nullptr;
  ggml_tensor* mask = nullptr;
  ggml_tensor* output = nullptr;
  ggml_tensor* enc_out = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t n_new = 0;
  int32_t read_len = 0;
  int32_t n_tokens = 0;
};

// Encoder frames of F mel frames: (F - 2) / 2 + 1.
int32_t encoder_frames(int32_t n_mel_frames);
EncoderGraph build_encoder(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_mel_frames, bool flash);
EncoderBatchedGraph build_encoder_batched(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_mel_frames,
                                          int32_t n_batch, bool flash);
EmbedderChunkGraph build_embedder_chunk(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_new_mel);
EncoderChunkGraph build_encoder_chunk(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache,
                                      int32_t n_new, int32_t write_slot, int32_t read_start, int32_t read_len,
                                      bool flash);
void compact_encoder_cache(Session& session, const Model& model, int32_t keep, int32_t end);
// F16 sliding-window mask: row q, column k open when 0 <= (q0 + q) - (k0 + k) < window.
void sliding_mask(std::vector<uint16_t>& mask, int32_t n_rows, int32_t n_cols, int32_t q0, int32_t k0, int32_t window);

// ---- decoder graphs ----
struct PrefillGraph {
  ggml_tensor* ids = nullptr;
  ggml_tensor* audio = nullptr;
  ggml_tensor* positions = nullptr;
  ggml_tensor* mask = nullptr;
  ggml_tensor* logits = nullptr;
  ggml_tensor* token_emb = nullptr;
  ggml_tensor* audio_injected = nullptr;
  ggml_tensor* block0 = nullptr;
  ggml_tensor* block_mid = nullptr;
  ggml_tensor* block_last = nullptr;
  ggml_tensor* out_before_head = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t t = 0;
};

struct StepGraph {
  ggml_tensor* id = nullptr;
  ggml_tensor* audio = nullptr;
  ggml_tensor* position = nullptr;
  ggml_tensor* kv_idx = nullptr;
  ggml_tensor* mask = nullptr;
  ggml_tensor* argmax = nullptr;
  ggml_tensor* logits = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t n_kv = 0;
};

struct VerifyGraph {
  ggml_tensor* ids = nullptr;
  ggml_tensor* audio = nullptr;
  ggml_tensor* positions = nullptr;
  ggml_tensor* kv_idx = nullptr;
  ggml_tensor* mask = nullptr;
  ggml_tensor* argmax = nullptr;
  ggml_tensor* logits = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t t_verify = 0;
  int32_t n_kv = 0;
};

struct PrefillBatchedGraph {
  ggml_tensor* ids = nullptr;
  ggml_tensor* audio = nullptr;
  ggml_tensor* positions = nullptr;
  ggml_tensor* mask = nullptr;
  ggml_tensor* kv_idx = nullptr;
  ggml_tensor* last_idx = nullptr;
  ggml_tensor* argmax = nullptr;
  ggml_tensor* logits = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t t_prompt = 0;
  int32_t n_batch = 0;
};

struct StepBatchedGraph {
  ggml_tensor* ids = nullptr;
  ggml_tensor* audio = nullptr;
  ggml_tensor* positions = nullptr;
  ggml_tensor* kv_idx = nullptr;
  ggml_tensor* mask = nullptr;
  ggml_tensor* argmax = nullptr;
  ggml_tensor* logits = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t n_kv = 0;
  int32_t n_batch = 0;
};

PrefillGraph build_prefill(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache,
                           ggml_tensor* ada, int32_t t, bool flash, bool all_logits);
StepGraph build_step(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache, ggml_tensor* ada,
                     int32_t max_n_kv, bool flash);
VerifyGraph build_verify(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache,
                         ggml_tensor* ada, int32_t t_verify, int32_t max_n_kv, bool flash);
PrefillBatchedGraph build_prefill_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                          const KvCache& cache, ggml_tensor* ada, int32_t t_prompt, int32_t n_batch,
                                          bool flash);
StepBatchedGraph build_step_batched(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache,
                                    ggml_tensor* ada, int32_t max_n_kv, int32_t n_batch, bool flash);
// The time embedding of a delay (cos half, then sin half).
std::vector<float> time_embedding(const std::vector<float>& inv_freq, int32_t dim, int32_t delay);
orlay_status compute_ada_scale(Session& session, const Model& model, int32_t delay);


// A decoder cache of at least `positions` slots (re-created when smaller), cleared.
orlay_status ensure_decoder_cache(Session& session, int32_t positions, const char* message);

// Frames first .. first + count - 1 of a mel-major front-end output
// (bin b, frame t at b * frames + t), frame after frame.
std::vector<float> frame_major(const std::vector<float>& mel, int32_t n_mels, int32_t frames, int32_t first,
                               int32_t count);

// ---- runs ----
orlay_status run(orlay_session* session, const float* samples, int32_t n, const orlay_run_params& params);
orlay_status run_offline(Session& session, const Model& model, const float* samples, int32_t n, int32_t delay,
                         bool dump, int32_t t_draft, std::string& text, std::vector<int32_t>* tokens = nullptr);
orlay_status run_batch(orlay_session* session, const float* const* samples, const int32_t* n_samples, int32_t n,
                       const orlay_run_params& params);
orlay_status run_batch_serial(orlay_session* session, const float* const* samples, const int32_t* n_samples,
                              int32_t n, const orlay_run_params& params);

// ---- stream ----
bool ext_supported(const orlay_model* model, int32_t kind, uint32_t tag);
orlay_status stream_validate(orlay_session* session, const orlay_run_params& run_params,
                             const orlay_stream_params& stream_params);
orlay_status stream_begin(orlay_session* session, const orlay_run_params& run_params,
                          const orlay_stream_params& stream_params);
orlay_status stream_feed(orlay_session* session, const float* samples, int32_t n, orlay_feed_result* result);
orlay_status stream_finalize(orlay_session* session, orlay_feed_result* result);
void stream_reset(orlay_session* session);
orlay_status stream_step(Session& session, const Model& model, bool final, bool* changed);
void set_stream_result(Session& session, const std::string& text, int64_t end_ms);
// Encoder cache slots a stream needs: the window kept at compaction plus one chunk.
int32_t stream_encoder_slots(const Hparams& hp);

}  // namespace orlay::voxtral_realtime
