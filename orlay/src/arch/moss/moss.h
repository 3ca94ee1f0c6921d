// The moss family: a whisper-style audio encoder over fixed-length chunks, a
// merge-and-adaptor step into the embedding space of a Qwen-style causal
// decoder, a prompt built from token arrays of the model file with decimal
// time markers between the audio placeholders, and a transcript whose
// bracketed times and speaker tags become timed, speaker-tagged segments.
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

namespace orlay::moss {

struct OpProfile;
inline constexpr const char* kWho = "moss";
// Decoder positions kept free for the answer.
inline constexpr int32_t kGenerationReserve = 256;
// The step window and the batched cache: doubled from here as the run needs.
inline constexpr int32_t kFirstWindow = 1024;

struct Hparams : MelFrontendKeys {
  // Encoder.
  int32_t enc_n_layers = 0;
  int32_t enc_d_model = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_ffn_dim = 0;
  int32_t enc_num_mel_bins = 0;
  int32_t enc_max_source_positions = 0;
  std::string enc_activation;
  // Adaptor.
  int32_t adaptor_input_dim = 0;
  int32_t audio_merge_size = 0;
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
  bool dec_tie_word_embeddings = true;
  int32_t dec_vocab_size = 0;
  // Prompt.
  int32_t audio_token_id = 0;
  float audio_tokens_per_second = 0.0f;
  int32_t time_marker_every_seconds = 0;
  bool enable_time_marker = true;
  std::vector<int32_t> prompt_prefix_tokens;
  std::vector<int32_t> prompt_suffix_tokens;
  std::vector<int32_t> digit_tokens;
  std::string prompt_instruction;
  std::vector<int32_t> prompt_instruction_head_tokens;
  std::vector<int32_t> prompt_instruction_tail_tokens;
  // From the tokenizer.
  int32_t bos_id = -1;
  int32_t eos_id = -1;
  int32_t unused_id = -1;
  int32_t n_vocab = 0;
};

using EncoderBlock = AudioEncoderBlock;

using DecoderBlock = causal_lm::DecoderBlock;

struct Weights {
  AudioEncoderStem stem;  // conv0, conv1, pos_emb
  ggml_tensor* final_norm_w = nullptr;
  ggml_tensor* final_norm_b = nullptr;
  std::vector<EncoderBlock> enc_blocks;
  ggml_tensor* adaptor_fc1_w = nullptr;
  ggml_tensor* adaptor_fc1_b = nullptr;
  ggml_tensor* adaptor_fc2_w = nullptr;
  ggml_tensor* adaptor_fc2_b = nullptr;
  ggml_tensor* adaptor_norm_w = nullptr;
  ggml_tensor* adaptor_norm_b = nullptr;
  ggml_tensor* token_embd = nullptr;  // also the output head
  std::vector<DecoderBlock> dec_blocks;
  ggml_tensor* output_norm = nullptr;
};

class MossModel : public orlay_model {
 public:
  MossModel() = default;
  ~MossModel() override;
  const Tokenizer* tokenizer() const override { return &tok; }

  Tokenizer tok;
  Hparams hparams;
  Weights weights;
  WeightStore store;    // the file's tensors and the back ends
  WeightBuffer packed;  // the gate/up tensors of pack_gate_up
  std::optional<MelFrontend> frontend;
  std::string chat_template;  // kept; the prompt does not use it
};

class MossSession : public orlay_session {
 public:
  MossSession() = default;
  ~MossSession() override;
  const MossModel& moss_model() const { return *static_cast<const MossModel*>(model); }

  KvCache kv;
  KvCache kv_batched;
  int32_t batched_utterances = 0;
  int32_t batched_n_ctx = 0;
  std::vector<float> mel;
  std::vector<float> audio_embeds;  // hidden_size values per audio token
  bool use_flash_encoder = true;
  bool use_flash_decoder = true;
  OpProfile* profile = nullptr;  // ORLAY_PERF_DEBUG: the phase being timed
  // The last run's decode phases.
  int64_t last_prefill_us = 0;
  int32_t last_steps = 0;
  int64_t last_step_compute_us = 0;
};

extern const ArchDescriptor descriptor;

// ---- model file ----
orlay_status load(GgufLoader& loader, const orlay_model_params& params, orlay_model** out);
orlay_status load_hparams(const gguf_context* ctx, Hparams& hp);
orlay_status read_i32_array(const gguf_context* ctx, const char* key, std::vector<int32_t>& out);
orlay_status bind_tensors(ggml_context* ctx, const Hparams& hp, Weights& weights);
bool vocabulary_supported(const MossModel& model);
void init_caps(MossModel& model);
orlay_status init_context(orlay_model* model, const orlay_session_params& params, orlay_session** out);

// Samples of one encoder chunk: stt.frontend.n_samples, or 30 s.
int32_t chunk_samples(const Hparams& hp);
// The front end's frame count of one chunk: even, and half of it within
// max_source_positions (4 otherwise, with the reason logged).
orlay_status check_chunk_frames(const MossModel& model);
// Samples one audio token spans: 2 x hop x merge (0 when not positive).
int64_t samples_per_token(const Hparams& hp);

// ---- audio encoder and adaptor ----
// ceil(n / (2 hop merge)); 0 for n < 1 or a divisor below 1.
int32_t audio_token_count(const Hparams& hp, int64_t n);

struct EncoderGraph {
  ggml_tensor* mel_in = nullptr;
  ggml_tensor* output = nullptr;
  ggml_tensor* pos_add_out = nullptr;
  ggml_tensor* block0_out = nullptr;
  ggml_tensor* block_last_out = nullptr;
  ggml_tensor* ln_post_out = nullptr;
  ggml_cgraph* graph = nullptr;
};

struct AdaptorGraph {
  ggml_tensor* merge_in = nullptr;
  ggml_tensor* output = nullptr;
  ggml_tensor* merge_out = nullptr;
  ggml_tensor* adaptor_out = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t n_tokens = 0;
};

EncoderGraph build_encoder(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_mel_frames,
                           bool use_flash);
AdaptorGraph build_adaptor(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_frames);
ggml_tensor* encoder_attention(ggml_context* ctx, ggml_tensor* x, const EncoderBlock& block, int32_t n_heads,
                               int32_t d_model, bool use_flash);
// One utterance into audio embeddings (hidden_size floats per token, token
// after token); the two accumulators gain the front-end and compute
// microseconds. 1 for no samples; audio shorter than one token gives one
// token (its chunk is padded with silence).
orlay_status encode(MossSession& session, const float* samples, int32_t n, bool dump, std::vector<float>& out,
                    int32_t& n_tokens, uint64_t& mel_us, uint64_t& encode_us);
// Adopts and allocates a built graph, with the profile callback when on; a
// failure logs `failure_line` alone when given, else the graph's own line.
orlay_status alloc_graph(MossSession& session, SessionGraph& graph_slot, ggml_cgraph* graph, const char* what,
                         const char* failure_line = nullptr);

// ---- decoder graphs ----
struct PrefillGraph {
  ggml_tensor* input_ids = nullptr;
  ggml_tensor* audio_dense = nullptr;
  ggml_tensor* keep_mask = nullptr;
  ggml_tensor* positions = nullptr;
  ggml_tensor* attn_mask = nullptr;
  ggml_tensor* logits = nullptr;
  ggml_tensor* token_emb = nullptr;
  ggml_tensor* audio_injected = nullptr;
  ggml_tensor* block0_out = nullptr;
  ggml_tensor* block_last_out = nullptr;
  ggml_tensor* out_before_head = nullptr;
  ggml_tensor* logits_raw = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t t = 0;
};

struct ChunkGraph {
  ggml_tensor* input_ids = nullptr;
  ggml_tensor* audio_dense = nullptr;
  ggml_tensor* keep_mask = nullptr;
  ggml_tensor* positions = nullptr;
  ggml_tensor* kv_idx = nullptr;
  ggml_tensor* attn_mask = nullptr;
  ggml_tensor* logits = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t t_chunk = 0;
  int32_t max_n_kv = 0;
};

using StepGraph = causal_lm::SplicedStepGraph;

using PrefillBatchedGraph = causal_lm::SplicedBatchPrefillGraph;

using StepBatchedGraph = causal_lm::SplicedBatchStepGraph;

PrefillGraph build_decoder(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache, int32_t t,
                           bool use_flash, bool last_only);
ChunkGraph build_decoder_chunk(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache,
                               int32_t t_chunk, int32_t max_n_kv, bool use_flash, bool last);
StepGraph build_step(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache, int32_t max_n_kv,
                     bool use_flash);
PrefillBatchedGraph build_prefill_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                          const KvCache& cache, int32_t t, int32_t b, bool use_flash);
StepBatchedGraph build_step_batched(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache,
                                    int32_t max_n_kv, int32_t b, bool use_flash);
// Runs a prompt of ids.size() tokens through chunk graphs of `chunk`
// positions; the last position's logits go to `logits` (vocab_size floats).
orlay_status prefill_chunked(MossSession& session, const std::vector<int32_t>& ids,
                             const std::vector<float>& audio_dense, const std::vector<float>& keep_mask,
                             int32_t chunk, std::vector<float>& logits);

// ---- prompt ----
// Appends n placeholders with whole-second time markers between them;
// `audio_positions` receives each placeholder's index in `out` (offset by
// out's size on entry).
void append_audio_section(const Hparams& hp, int32_t n, std::vector<int32_t>& out,
                          std::vector<int64_t>& audio_positions);
// prefix, audio section, suffix (the plain one when `suffix` is null).
void build_prompt(const Hparams& hp, int32_t n_audio, std::vector<int32_t>& out,
                  std::vector<int64_t>& audio_positions, const std::vector<int32_t>* suffix);
// The hotword label for an instruction text.
const char* hotword_label(const std::string& instruction);
// The suffix with the run's vocabulary terms fitted into `budget` tokens;
// `hotword_tokens` gets the tokens the fit used.
orlay_status append_hotwords(const MossModel& model, const orlay_run_params& params, int64_t budget,
                             std::vector<int32_t>& suffix, int64_t& hotword_tokens);
// The run's context: max_position_embeddings, or the session's smaller n_ctx.
int32_t context_size(const orlay_session& session, const Hparams& hp);
// The answer budget: max(0, min(n_ctx - T, max(256, 2 audio + 128))).
int64_t generation_budget_of(int32_t n_ctx, int64_t t_prompt, int32_t n_audio);

// ---- run ----
orlay_status run(orlay_session* session, const float* samples, int32_t n_samples, const orlay_run_params& params);

// Per-operation compute time of one phase (ORLAY_PERF_DEBUG).
struct OpProfile {
  std::vector<int64_t> total_us = std::vector<int64_t>(GGML_OP_COUNT, 0);
  std::vector<int64_t> count = std::vector<int64_t>(GGML_OP_COUNT, 0);
  int64_t node_start_us = 0;
};
bool profile_eval_callback(ggml_tensor* node, bool ask, void* user_data);
void print_op_profile(const char* name, const OpProfile& profile);

// ---- output parsing ----
struct TimedTurn {
  int64_t start = -1;
  int64_t end = -1;
  int32_t speaker = 0;
  std::string text;
};

bool parse_time_marker(const std::string& text, size_t pos, int64_t& ms, size_t& next);
bool parse_speaker_tag(const std::string& text, size_t pos, int32_t& speaker, size_t& next);
bool parse_segments(const std::string& text, int64_t audio_end_ms, std::vector<SegmentEntry>& segments,
                    std::vector<SpeakerTurnEntry>& turns, std::string& out_text);
void apply_run_controls(const orlay_run_params* params, std::vector<SegmentEntry>& segments,
                        std::vector<SpeakerTurnEntry>& turns);
int32_t result_timestamp_level(const orlay_run_params* params);
void set_result(MossSession& session, const orlay_run_params* params, const std::string& raw, int64_t audio_end_ms);
void set_batch_result(BatchItemResult& item, const orlay_run_params* params, const std::string& raw,
                      int64_t audio_end_ms);

// ---- batched run ----
orlay_status run_batch(orlay_session* session, const float* const* samples, const int32_t* n_samples, int32_t n,
                       const orlay_run_params& params);

}  // namespace orlay::moss
