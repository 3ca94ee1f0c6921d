// The voxtral family: a whisper-style audio encoder over fixed windows of
// log-mel frames, a projector stacking groups of frames into the embedding
// space of a causal decoder (grouped-query attention, NeoX rotary, SwiGLU,
// untied head), and an instruction prompt whose audio placeholders take the
// projector's rows. Transcription, translation and free instructions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "causal_lm/causal_lm.h"
#include "causal_lm/lm_weights.h"
#include "causal_lm/spliced_decoder.h"
#include "core/audio_encoder.h"
#include "frontend/frontend_gguf.h"
#include "frontend/mel_frontend.h"
#include "ggml.h"
#include "gguf.h"
#include "model/arch_descriptor.h"
#include "model/model.h"
#include "model/weight_store.h"
#include "orlay/orlay.h"
#include "session/session.h"
#include "session/session_graph.h"
#include "tokenizer/tokenizer.h"

namespace orlay {
class GgufLoader;
}

namespace orlay::voxtral {

inline constexpr const char* kWho = "voxtral";
// Decoder positions kept for the answer, and for the prompt's text.
inline constexpr int32_t kGenerationReserve = 448;
inline constexpr int32_t kPromptReserve = 16;
// The step window and the batched cache: doubled from here as the run needs.
inline constexpr int32_t kFirstWindow = 1024;
// Index of the first audio placeholder in every prompt.
inline constexpr int32_t kFirstAudio = 3;

struct Hparams : MelFrontendKeys {
  // Encoder.
  int32_t enc_n_layers = 0;
  int32_t enc_d_model = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_head_dim = 0;
  int32_t enc_ffn_dim = 0;
  int32_t enc_num_mel_bins = 0;
  int32_t enc_max_source_positions = 0;
  std::string enc_activation;
  // Projector.
  int32_t downsample_factor = 0;
  int32_t proj_input_dim = 0;
  std::string proj_hidden_act;
  // Decoder.
  int32_t dec_n_layers = 0;
  int32_t dec_hidden_size = 0;
  int32_t dec_intermediate_size = 0;
  int32_t dec_n_heads = 0;
  int32_t dec_n_kv_heads = 0;
  int32_t dec_head_dim = 0;
  std::string dec_hidden_act;
  float dec_rms_norm_eps = 0.0f;
  float dec_rope_theta = 0.0f;
  int32_t dec_max_position_embeddings = 0;
  bool dec_tie_word_embeddings = false;  // read only: the head is its own tensor
  int32_t dec_vocab_size = 0;
  int32_t audio_token_id = 0;
  // From the tokenizer.
  int32_t bos_id = -1;
  int32_t eos_id = -1;
  int32_t n_vocab = 0;
};

struct ControlTokens {
  int32_t bos = -1;
  int32_t inst = -1;         // [INST]
  int32_t begin_audio = -1;  // [BEGIN_AUDIO]
  int32_t inst_end = -1;     // [/INST]
  int32_t transcribe = -1;   // [TRANSCRIBE]
  int32_t eos = -1;
};

using EncoderBlock = AudioEncoderBlock;

using DecoderBlock = causal_lm::DecoderBlock;  // without per-head norms

struct Weights {
  AudioEncoderStem stem;  // conv0, conv1, pos_emb
  ggml_tensor* ln_post_w = nullptr;
  ggml_tensor* ln_post_b = nullptr;
  std::vector<EncoderBlock> enc_blocks;
  ggml_tensor* proj_linear_1 = nullptr;
  ggml_tensor* proj_linear_2 = nullptr;
  ggml_tensor* token_embd = nullptr;
  ggml_tensor* output = nullptr;
  std::vector<DecoderBlock> dec_blocks;
  ggml_tensor* output_norm = nullptr;
};

class VoxtralModel : public orlay_model {
 public:
  VoxtralModel() = default;
  ~VoxtralModel() override;
  const Tokenizer* tokenizer() const override { return &tok; }

  Tokenizer tok;
  Hparams hparams;
  Weights weights;
  WeightStore store;    // the file's tensors and the back ends
  WeightBuffer packed;  // the gate/up tensors of pack_gate_up
  std::optional<MelFrontend> frontend;
  ControlTokens control;
};

class VoxtralSession : public orlay_session {
 public:
  VoxtralSession() = default;
  ~VoxtralSession() override;
  const VoxtralModel& voxtral_model() const { return *static_cast<const VoxtralModel*>(model); }

  KvCache kv;
  KvCache kv_batched;
  int32_t batched_utterances = 0;
  int32_t batched_n_ctx = 0;
  std::vector<float> mel;
  std::vector<float> audio_embeds;  // hidden_size values per audio token
  bool use_flash_encoder = true;
  bool use_flash_decoder = true;
  // The last run's decode phases, for the benchmark.
  int64_t last_prefill_us = 0;
  int32_t last_steps = 0;
  int64_t last_step_compute_us = 0;
};

extern const ArchDescriptor descriptor;

// ---- model file ----
orlay_status load(GgufLoader& loader, const orlay_model_params& params, orlay_model** out);
orlay_status load_hparams(const gguf_context* ctx, Hparams& hp);
orlay_status bind_tensors(ggml_context* ctx, const Hparams& hp, Weights& weights);
orlay_status resolve_control_tokens(const Tokenizer& tok, ControlTokens& out);
orlay_status init_context(orlay_model* model, const orlay_session_params& params, orlay_session** out);

// Window geometry: samples W, mel frames F and audio tokens P per window.
struct WindowGeometry {
  int64_t samples = 0;
  int32_t frames = 0;
  int32_t tokens = 0;
};
WindowGeometry window_geometry(const Hparams& hp);
// Windows for n samples: max(1, ceil(n / W)); 0 without a window.
int32_t window_count(const WindowGeometry& g, int64_t n);
// The longest audio the decoder's positions hold, in ms (0: none).
int64_t max_audio_ms(const Hparams& hp);

// ---- audio encoder and projector ----
struct EncoderGraph {
  ggml_tensor* mel_in = nullptr;
  ggml_tensor* output = nullptr;
  ggml_tensor* enc_out = nullptr;
  ggml_tensor* proj_out = nullptr;
  std::vector<ggml_tensor*> block_outs;
  ggml_cgraph* graph = nullptr;
};

struct EncoderBatchedGraph {
  ggml_tensor* mel_in = nullptr;
  ggml_tensor* output = nullptr;
  ggml_cgraph* graph = nullptr;
};

// mel_in holds F frames of num_mel_bins values with time innermost ([F, bins]),
// the layout of the front end's matrix.
EncoderGraph build_encoder(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_mel_frames,
                           bool use_flash);
EncoderBatchedGraph build_encoder_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                          int32_t n_mel_frames, int32_t n_windows, bool use_flash);
ggml_tensor* encoder_attention(ggml_context* ctx, ggml_tensor* h, const EncoderBlock& block, int32_t n_heads,
                               bool use_flash);
ggml_tensor* encoder_attention_batched(ggml_context* ctx, ggml_tensor* h, const EncoderBlock& block,
                                       int32_t n_heads);
// Frames [first, first + count) of a [bins][frames] matrix, time innermost.
void copy_window(const std::vector<float>& mel, int32_t n_bins, int32_t n_frames, int32_t first, int32_t count,
                 float* out);

// ---- decoder graphs ----
struct PrefillGraph {
  ggml_tensor* input_ids = nullptr;
  ggml_tensor* enc_out = nullptr;
  ggml_tensor* positions = nullptr;
  ggml_tensor* attn_mask = nullptr;
  ggml_tensor* logits = nullptr;
  ggml_tensor* token_emb = nullptr;
  ggml_tensor* audio_injected = nullptr;
  ggml_tensor* block0_out = nullptr;
  ggml_tensor* block_mid_out = nullptr;
  ggml_tensor* block_last_out = nullptr;
  ggml_tensor* out_before_head = nullptr;
  ggml_tensor* logits_raw = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t t = 0;
  int32_t n_audio = 0;
  int32_t prefix = 0;
  int32_t suffix = 0;
};

struct ChunkGraph {
  ggml_tensor* input_ids = nullptr;  // absent for an audio-only chunk
  ggml_tensor* enc_out = nullptr;    // absent for a chunk without audio
  ggml_tensor* positions = nullptr;
  ggml_tensor* kv_idx = nullptr;
  ggml_tensor* attn_mask = nullptr;
  ggml_tensor* logits = nullptr;  // last chunk only
  ggml_cgraph* graph = nullptr;
  int32_t t_chunk = 0;
  int32_t max_n_kv = 0;
};

// The step and batched graphs are the shared spliced decoder's (the head
// untied).
using StepGraph = causal_lm::SplicedStepGraph;
using PrefillBatchedGraph = causal_lm::SplicedBatchPrefillGraph;
using StepBatchedGraph = causal_lm::SplicedBatchStepGraph;

PrefillGraph build_decoder(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache, int32_t t,
                           int32_t n_audio, int32_t prefix, int32_t suffix, bool use_flash, bool last_only);
ChunkGraph build_decoder_chunk(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache,
                               int32_t t_chunk, int32_t max_n_kv, int32_t text_before, int32_t n_audio,
                               int32_t text_after, bool use_flash, bool last);
StepGraph build_step(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache, int32_t max_n_kv,
                     bool use_flash);
PrefillBatchedGraph build_prefill_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                          const KvCache& cache, int32_t t, int32_t n_audio, int32_t b,
                                          bool use_flash);
StepBatchedGraph build_step_batched(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache,
                                    int32_t max_n_kv, int32_t b, bool use_flash);

// The segments of one prefill chunk [n_past, n_past + len) of a prompt whose
// audio run is [first_audio, first_audio + n_audio).
struct ChunkSplit {
  int32_t text_before = 0;
  int32_t audio = 0;
  int32_t text_after = 0;
  int32_t audio_row = 0;  // first audio row of the chunk
};
ChunkSplit split_chunk(int32_t n_past, int32_t len, int32_t first_audio, int32_t n_audio);

// Runs the prompt through chunk graphs of `chunk` positions with the
// session's audio embeddings in place of the placeholders; the last
// position's logits go to `logits` (vocab_size floats).
orlay_status prefill_chunked(VoxtralSession& session, const std::vector<int32_t>& ids, int32_t first_audio,
                             int32_t n_audio, int32_t chunk, std::vector<float>& logits);

// ---- prompt and run ----
// The instruction text of a run: true for translation ("Translate this to
// <Name>.") and for an instruction task with a prompt.
bool task_instruction(const orlay_run_params* params, std::string& text);
const char* language_name(const char* code);
orlay_status build_asr_prompt(const VoxtralModel& model, const char* language, int32_t n_audio,
                              std::vector<int32_t>& ids, int32_t& first_audio, int32_t& suffix);
orlay_status build_instruct_prompt(const VoxtralModel& model, const std::string& instruction, int32_t n_audio,
                                   std::vector<int32_t>& ids, int32_t& first_audio, int32_t& suffix);
// max_position_embeddings, or the session's smaller positive n_ctx.
int32_t context_limit(const orlay_session& session, const Hparams& hp);
// max(0, min(L - T, max(448, N))).
int64_t base_budget(int32_t limit, int64_t t_prompt, int64_t n_audio);
// The step graph's window: kFirstWindow doubled while below `need`, at most
// `limit`.
int32_t step_window(int64_t need, int32_t limit);

orlay_status run(orlay_session* session, const float* samples, int32_t n_samples, const orlay_run_params& params);
orlay_status run_batch(orlay_session* session, const float* const* samples, const int32_t* n_samples, int32_t n,
                       const orlay_run_params& params);

}  // namespace orlay::voxtral
