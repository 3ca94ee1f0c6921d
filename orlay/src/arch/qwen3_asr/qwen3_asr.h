// The qwen3_asr family: a convolution-plus-transformer audio encoder whose
// embeddings are spliced into a chat prompt for a Qwen3-style causal decoder,
// which writes the transcript after an "<asr_text>" marker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "causal_lm/causal_lm.h"
#include "causal_lm/lm_weights.h"
#include "causal_lm/spliced_decoder.h"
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
class SessionGraph;
}

namespace orlay::qwen3_asr {

inline constexpr const char* kWho = "qwen3_asr";
// Prompt positions kept: 48 for the prompt, 256 for the answer.
inline constexpr int32_t kPromptReserve = 48;
inline constexpr int32_t kGenerationReserve = 256;
// The 15 fixed prompt tokens plus the 256 answer positions.
inline constexpr int32_t kContextOverhead = 271;
inline constexpr int32_t kFixedPromptTokens = 15;
// Graph contexts: tensors the builders may make, and the scheduler's node budget.
inline constexpr size_t kGraphTensors = 40000;
inline constexpr size_t kGraphNodes = 16384;

// Milliseconds since `start_us` on the engine's clock.
double ms_since(int64_t start_us);

struct Hparams : MelFrontendKeys {
  int32_t enc_n_layers = 0;
  int32_t enc_d_model = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_ffn_dim = 0;
  int32_t enc_num_mel_bins = 0;
  int32_t enc_downsample_hidden = 0;
  int32_t enc_output_dim = 0;
  int32_t enc_max_source_positions = 0;
  int32_t enc_n_window = 0;
  int32_t enc_n_window_infer = 0;
  int32_t enc_conv_chunksize = 0;
  std::string enc_activation;
  int32_t dec_n_layers = 0;
  int32_t dec_hidden_size = 0;
  int32_t dec_intermediate_size = 0;
  int32_t dec_n_heads = 0;
  int32_t dec_n_kv_heads = 0;
  int32_t dec_head_dim = 0;
  std::string dec_hidden_act;
  float dec_rms_norm_eps = 0.0f;
  float dec_rope_theta = 0.0f;
  int32_t dec_mrope_section_t = 0;
  int32_t dec_mrope_section_h = 0;
  int32_t dec_mrope_section_w = 0;
  bool dec_mrope_interleaved = true;
  int32_t dec_max_position_embeddings = 0;
  bool dec_tie_word_embeddings = true;
  int32_t dec_vocab_size = 0;
  int32_t audio_token_id = 0;
  int32_t audio_start_token_id = 0;
  int32_t audio_end_token_id = 0;
  int32_t bos_id = -1;
  int32_t eos_id = -1;
  int32_t n_vocab = 0;
};

struct EncoderBlock {
  ggml_tensor* norm_attn_w = nullptr;
  ggml_tensor* norm_attn_b = nullptr;
  ggml_tensor* q_w = nullptr;
  ggml_tensor* q_b = nullptr;
  ggml_tensor* k_w = nullptr;
  ggml_tensor* k_b = nullptr;
  ggml_tensor* v_w = nullptr;
  ggml_tensor* v_b = nullptr;
  ggml_tensor* out_w = nullptr;
  ggml_tensor* out_b = nullptr;
  ggml_tensor* norm_ffn_w = nullptr;
  ggml_tensor* norm_ffn_b = nullptr;
  ggml_tensor* fc1_w = nullptr;
  ggml_tensor* fc1_b = nullptr;
  ggml_tensor* fc2_w = nullptr;
  ggml_tensor* fc2_b = nullptr;
};

using DecoderBlock = causal_lm::DecoderBlock;

struct Weights {
  ggml_tensor* conv_w[3] = {};
  ggml_tensor* conv_b[3] = {};
  ggml_tensor* conv_out = nullptr;
  std::vector<EncoderBlock> enc_blocks;
  ggml_tensor* ln_post_w = nullptr;
  ggml_tensor* ln_post_b = nullptr;
  ggml_tensor* proj1_w = nullptr;
  ggml_tensor* proj1_b = nullptr;
  ggml_tensor* proj2_w = nullptr;
  ggml_tensor* proj2_b = nullptr;
  ggml_tensor* token_embd = nullptr;
  std::vector<DecoderBlock> dec_blocks;
  ggml_tensor* output_norm = nullptr;
};

class QwenAsrModel : public orlay_model {
 public:
  QwenAsrModel() = default;
  ~QwenAsrModel() override;
  const Tokenizer* tokenizer() const override { return &tok; }

  Tokenizer tok;
  Hparams hparams;
  Weights weights;
  WeightStore store;              // the file's tensors and the back ends
  WeightBuffer packed;            // the gate/up tensors of pack_gate_up
  std::optional<MelFrontend> frontend;
  int32_t im_start_id = -1;
  int32_t im_end_id = -1;
  int32_t newline_id = -1;
  int32_t system_id = -1;
  int32_t user_id = -1;
  int32_t assistant_id = -1;
};

class QwenAsrSession : public orlay_session {
 public:
  QwenAsrSession() = default;
  ~QwenAsrSession() override;
  const QwenAsrModel& qwen_model() const { return *static_cast<const QwenAsrModel*>(model); }

  KvCache kv;
  KvCache kv_batched;
  int32_t batched_utterances = 1;
  int32_t batched_n_ctx = 0;
  std::vector<float> mel;
  std::vector<float> audio_embeds;
  // The last batched run's encoder output per utterance (its valid frames;
  // empty for an utterance that did not reach the encoder).
  std::vector<std::vector<float>> batch_audio_embeds;
  bool use_flash_encoder = false;
  bool use_flash_decoder = true;
};

extern const ArchDescriptor descriptor;

// ---- model file ----
orlay_status load(GgufLoader& loader, const orlay_model_params& params, orlay_model** out);
orlay_status load_hparams(const gguf_context* ctx, Hparams& hp);
orlay_status bind_tensors(ggml_context* ctx, const Hparams& hp, Weights& weights);
// num_mel_bins halved three times, rounding up.
int32_t stem_freq_bins(int32_t num_mel_bins);
// max_audio_ms of a model with these hyper-parameters.
int64_t max_audio_ms(const Hparams& hp);

// ---- audio encoder ----
struct ChunkPlan {
  int32_t n_frames = 0;
  int32_t chunk_frames = 0;
  int32_t n_chunks = 0;
  int32_t last_frames = 0;
  int32_t tokens_per_chunk = 0;
  int32_t tokens_last = 0;
  int32_t padded_tokens = 0;
  int32_t valid_tokens = 0;
  int32_t whole_tokens = 0;
};

// Output length of the three stride-2 convolutions.
int32_t stem_length(int32_t n);
ChunkPlan plan_chunks(int32_t n_frames, const Hparams& hp);
std::vector<float> sinusoid_table(int32_t channels, int32_t length, double max_timescale);
std::vector<float> full_attention_mask(const ChunkPlan& plan);

struct EncoderGraph {
  ggml_tensor* mel_in = nullptr;
  ggml_tensor* pos_emb_in = nullptr;
  ggml_tensor* attn_mask_in = nullptr;
  ggml_tensor* output = nullptr;
  ggml_tensor* subsample_out = nullptr;
  ggml_tensor* pos_add_out = nullptr;
  ggml_tensor* block0_out = nullptr;
  ggml_tensor* block_last_out = nullptr;
  ggml_tensor* ln_post_out = nullptr;
  ggml_tensor* proj_out = nullptr;
  ggml_cgraph* graph = nullptr;
  ChunkPlan plan;
};

struct EncoderBatchedGraph {
  ggml_tensor* mel_in = nullptr;
  ggml_tensor* pos_emb_in = nullptr;
  ggml_tensor* attn_mask_in = nullptr;
  ggml_tensor* output = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t n_batch = 0;
  int32_t chunks_max = 0;
  int32_t tokens_per_chunk = 0;
  int32_t tokens_per_item = 0;
};

ggml_tensor* add_channel_bias(ggml_context* ctx, ggml_tensor* x, ggml_tensor* bias);
ggml_tensor* encoder_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* mask, const EncoderBlock& b, int32_t d_model,
                           int32_t n_heads, bool use_flash);
EncoderGraph build_encoder(ggml_context* ctx, const Weights& w, const Hparams& hp, const ChunkPlan& plan,
                           bool use_flash);
EncoderBatchedGraph build_encoder_batched(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t chunks_max,
                                          int32_t n_batch, bool use_flash);
// Fills "enc.mel_in" values for one utterance's [mels x frames] matrix at
// chunk offset `first_chunk` of a [chunk_frames, mels, 1, chunks] buffer.
void fill_mel_chunks(const std::vector<float>& mel, int32_t n_mels, const ChunkPlan& plan, int32_t first_chunk,
                     std::vector<float>& out);

// ---- decoder ----
struct PrefillGraph {
  ggml_tensor* input_ids = nullptr;
  ggml_tensor* enc_out = nullptr;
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
  int32_t t_prompt = 0;
  int32_t t_enc = 0;
  int32_t prefix_len = 0;
  int32_t suffix_len = 0;
};

using StepGraph = causal_lm::SplicedStepGraph;  // the shared one-token step

using PrefillBatchedGraph = causal_lm::SplicedBatchPrefillGraph;

using StepBatchedGraph = causal_lm::SplicedBatchStepGraph;

// The shared block's view of decoder layer `layer` and the layer parameters.

PrefillGraph build_decoder(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& kv, int32_t t_prompt,
                           int32_t t_enc, int32_t prefix_len, int32_t suffix_len, bool use_flash, bool last_row_only,
                           int32_t slot, int32_t n_slots);
StepGraph build_step(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& kv, int32_t n_kv,
                     bool use_flash);
PrefillBatchedGraph build_prefill_batched(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& kv,
                                          int32_t t_prompt_max, int32_t t_enc_max, int32_t n_batch, bool use_flash);
StepBatchedGraph build_step_batched(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& kv,
                                    int32_t n_kv, int32_t n_batch, bool use_flash);

// ---- prompt and answer ----
struct LanguageName {
  const char* code;
  const char* name;
};
extern const LanguageName language_names[30];

struct ChatIds {
  int32_t im_start = -1;
  int32_t im_end = -1;
  int32_t newline = -1;
  int32_t system = -1;
  int32_t user = -1;
  int32_t assistant = -1;
};
ChatIds chat_ids(const QwenAsrModel& model);

void build_prompt(const Hparams& hp, const ChatIds& chat, int32_t n_audio, const std::vector<int32_t>& context_ids,
                  const std::vector<int32_t>* hint_ids, std::vector<int32_t>& out_ids,
                  std::vector<int64_t>& out_audio_positions);
orlay_status render_language_hint(const Tokenizer& tok, const char* code, std::vector<int32_t>& out);
orlay_status build_context_prompt(const Tokenizer& tok, const orlay_run_params* params, int64_t budget,
                                  std::vector<int32_t>& out);

// The parsed answer.
struct Answer {
  std::string text;
  std::string raw_text;
  std::string detected_language;
};
Answer parse_answer(const QwenAsrModel& model, std::vector<int32_t> ids, bool hinted);
// The answer as one utterance's result (status 0; the caller may raise it).
void extract_asr_text(BatchItemResult& item, const QwenAsrModel& model, const std::vector<int32_t>& ids, bool hinted,
                      int64_t n_samples);

// ---- session and runs ----
orlay_status init_context(orlay_model* model, const orlay_session_params& params, orlay_session** out);
orlay_status run(orlay_session* session, const float* samples, int32_t n_samples, const orlay_run_params& params);
// Allocates the run's graph (`sg` with its own failure lines off) with one
// line per failure: "qwen3_asr run: ggml_backend_sched_new failed" and
// ORLAY_ERR_BACKEND when no scheduler can be made, else `failure_line` and
// ORLAY_ERR_OUT_OF_MEMORY.
orlay_status alloc_graph(SessionGraph& sg, const char* what, const char* failure_line);
orlay_status run_batch(orlay_session* session, const float* const* samples, const int32_t* n_samples, int32_t n,
                       const orlay_run_params& params);

// The context size of a run: the session's n_ctx when it is below the
// model's positions, else the model's.
int32_t context_size(const orlay_session& session, const Hparams& hp);
// Powers of two from 1024 up holding `need`, at most `limit`.
int32_t kv_window(int32_t need, int32_t limit);

}  // namespace orlay::qwen3_asr
