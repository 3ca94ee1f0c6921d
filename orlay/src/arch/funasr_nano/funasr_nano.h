// The funasr_nano family: a Kaldi filterbank with low-frame-rate stacking, a
// SAN-M encoder, an adaptor (two linear layers and a few transformer blocks)
// into the width of a Qwen-style causal decoder, and a chat prompt whose
// placeholder positions take the audio embeddings; greedy decoding.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "causal_lm/causal_lm.h"
#include "causal_lm/lm_weights.h"
#include "causal_lm/spliced_decoder.h"
#include "conformer/sanm.h"
#include "frontend/kaldi_fbank.h"
#include "ggml.h"
#include "gguf.h"
#include "model/arch_descriptor.h"
#include "model/model.h"
#include "model/weight_store.h"
#include "orlay/orlay.h"
#include "prompt/prompt_budget.h"
#include "session/session.h"
#include "tokenizer/tokenizer.h"

namespace orlay {
class GgufLoader;
}

namespace orlay::funasr_nano {

inline constexpr const char* kWho = "funasr_nano";
inline constexpr const char* kDefaultVariant = "fun-asr-nano-2512";
// Decoder positions the prompt text and the answer are granted beside the audio.
inline constexpr int32_t kPromptAllowance = 48;
inline constexpr int32_t kOutputReserve = 256;
inline constexpr int32_t kBudgetReserve = kPromptAllowance + kOutputReserve;  // 304
// The family's own ceiling on the front end's sample rate.
inline constexpr int64_t kMaxSampleRate = 192000;

struct Hparams {
  int32_t enc_n_blocks = 0;
  int32_t enc_tp_blocks = 0;
  int32_t enc_d_model = 0;
  int32_t enc_d_input = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_d_ff = 0;
  int32_t enc_kernel = 0;
  int32_t enc_sanm_shift = 0;
  std::string enc_attention_type;
  bool enc_normalize_before = true;
  int32_t ad_n_blocks = 0;
  int32_t ad_encoder_dim = 0;
  int32_t ad_llm_dim = 0;
  int32_t ad_pre_ffn_dim = 0;
  int32_t ad_block_ffn_dim = 0;
  int32_t ad_n_heads = 0;
  int32_t ad_d_head = 0;
  float ad_layer_norm_eps = 1e-12f;
  std::string ad_activation;
  int32_t ad_downsample_rate = 0;
  bool use_low_frame_rate = true;
  int32_t dec_n_layers = 0;
  int32_t dec_hidden = 0;
  int32_t dec_intermediate = 0;
  int32_t dec_n_heads = 0;
  int32_t dec_n_kv_heads = 0;
  int32_t dec_head_dim = 0;
  int32_t dec_vocab = 0;
  int32_t dec_max_pos = 0;
  float rms_norm_eps = 0.0f;
  float rope_theta = 0.0f;
  bool tie_word_embeddings = true;
  std::string dec_activation;
  std::string fe_type;
  int32_t num_mels = 0;
  int32_t sample_rate = 0;
  int32_t n_fft = 0;
  int32_t win_length = 0;
  int32_t hop_length = 0;
  std::string window;
  std::string normalize;
  std::string fbank_style;
  float dither = 0.0f;
  bool upscale_samples = true;
  bool snip_edges = true;
  int32_t lfr_m = 0;
  int32_t lfr_n = 0;
  bool apply_cmvn = false;
  // From the tokenizer.
  int32_t bos_id = -1;
  int32_t eos_id = -1;
  int32_t spare_id = -1;
  int32_t n_vocab = 0;
};

struct AdaptorBlock {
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

using DecoderLayer = causal_lm::DecoderBlock;  // with per-head norms

struct Weights {
  sanm::SanmLayerWeights first;
  std::vector<sanm::SanmLayerWeights> layers;
  ggml_tensor* after_norm_w = nullptr;
  ggml_tensor* after_norm_b = nullptr;
  std::vector<sanm::SanmLayerWeights> tp_layers;
  ggml_tensor* tp_norm_w = nullptr;
  ggml_tensor* tp_norm_b = nullptr;
  ggml_tensor* linear1_w = nullptr;
  ggml_tensor* linear1_b = nullptr;
  ggml_tensor* linear2_w = nullptr;
  ggml_tensor* linear2_b = nullptr;
  std::vector<AdaptorBlock> blocks;
  ggml_tensor* token_embd = nullptr;  // also the output head
  std::vector<DecoderLayer> dec_layers;
  ggml_tensor* output_norm = nullptr;
};

// The ids of the chat markers, in lookup order.
struct ChatMarkers {
  int32_t im_start = -1;
  int32_t im_end = -1;
  int32_t newline = -1;
  int32_t system = -1;
  int32_t user = -1;
  int32_t assistant = -1;
};

class FunAsrNanoModel : public orlay_model {
 public:
  FunAsrNanoModel() = default;
  ~FunAsrNanoModel() override;
  const Tokenizer* tokenizer() const override { return &tok; }

  Tokenizer tok;
  Hparams hparams;
  Weights weights;
  WeightStore store;    // the file's tensors and the back ends
  WeightBuffer packed;  // the gate/up tensors of pack_gate_up
  std::unique_ptr<KaldiFbank> fbank;
  std::string chat_template;  // kept; the prompt does not use it
  ChatMarkers markers;
};

class FunAsrNanoSession : public orlay_session {
 public:
  FunAsrNanoSession() = default;
  ~FunAsrNanoSession() override;
  const FunAsrNanoModel& nano_model() const { return *static_cast<const FunAsrNanoModel*>(model); }

  KvCache kv;
  KvCache kv_batched;
  int32_t batched_slots = 0;
  int32_t batched_n_ctx = 0;
  std::vector<float> features;     // T x enc_d_input
  std::vector<float> positions;    // T x enc_d_input
  std::vector<float> enc_out;      // T x enc_d_model
  std::vector<float> adaptor_out;  // T x ad_llm_dim
  bool use_flash_encoder = true;
  bool use_flash_decoder = true;
  // The last run's decode phases.
  int64_t last_prefill_us = 0;
  int32_t last_steps = 0;
  int64_t last_step_compute_us = 0;
};

extern const ArchDescriptor descriptor;

// ---- model file ----
orlay_status load(GgufLoader& loader, const orlay_model_params& params, orlay_model** out);
void init_caps(FunAsrNanoModel& model);
orlay_status load_hparams(const gguf_context* ctx, Hparams& hp);
orlay_status bind_tensors(ggml_context* ctx, const Hparams& hp, Weights& weights);
// Milliseconds of audio per audio position: (lfr ? 8 : 1) x lfr_n x hop x 1000 / sr.
double ms_per_audio_token(const Hparams& hp);
// (lfr ? 8000 : 1000) x (max_pos - 304) x hop x lfr_n / sr, 0 when it cannot be.
int64_t max_audio_ms(const Hparams& hp);
KaldiFbankConfig fbank_config(const Hparams& hp);
orlay_status init_context(orlay_model* model, const orlay_session_params& params, orlay_session** out);

// ---- chat prompt ----
// The vocabulary terms of `params` fitted into `budget` tokens.
orlay_status build_context_block(const Tokenizer& tok, const orlay_run_params* params, int32_t budget,
                                 const char* caller, PromptFit& out);
// Hot-word text, the task sentence and its clauses.
std::string task_text(const std::string& hotwords, const char* language, bool itn_on);
// The header and task, n_audio placeholders 0, the assistant opening.
orlay_status build_chat_prompt(const Tokenizer& tok, const ChatMarkers& markers, const std::string& hotwords,
                               const char* language, bool itn_on, int32_t n_audio, std::vector<int32_t>& ids,
                               int32_t& prefix_len);
// Appends `text` encoded piece by piece, each chat marker as its own id.
orlay_status encode_with_chat_markers(const Tokenizer& tok, const ChatMarkers& markers, std::string_view text,
                                      std::vector<int32_t>& ids);
// The run's language: NULL or empty, or one of the model's list (any when the
// list is empty) spelling no control token. 10 or 1 otherwise.
orlay_status check_language(const FunAsrNanoModel& model, const char* language, const char* caller);
// The session's context limit: n_ctx when below max_position_embeddings.
int32_t context_limit(const orlay_session& session, const Hparams& hp);
// The answer budget: max(0, min(max(generation_budget, 256), room)).
int32_t output_budget(const FunAsrNanoModel& model, int32_t n_audio, int64_t room);
// Powers of two from 1024 up covering `need`, at most `limit`.
int32_t cache_size(int64_t need, int32_t limit);

// ---- encoder and adaptor graphs ----
int32_t audio_token_count(int32_t t, bool use_low_frame_rate);

struct EncoderGraph {
  ggml_tensor* features = nullptr;
  ggml_tensor* pe = nullptr;
  ggml_tensor* output = nullptr;
  ggml_tensor* embed_out = nullptr;
  ggml_tensor* first_out = nullptr;
  ggml_tensor* enc0_out = nullptr;
  ggml_tensor* enc_mid_out = nullptr;
  ggml_tensor* enc_last_out = nullptr;
  ggml_tensor* after_norm_out = nullptr;
  ggml_tensor* tp0_out = nullptr;
  ggml_tensor* tp_mid_out = nullptr;
  ggml_tensor* tp_last_out = nullptr;
  ggml_tensor* tp_norm_out = nullptr;
  ggml_cgraph* graph = nullptr;
};

struct AdaptorGraph {
  ggml_tensor* input = nullptr;
  ggml_tensor* output = nullptr;
  ggml_tensor* linear1_out = nullptr;
  ggml_tensor* linear2_out = nullptr;
  ggml_tensor* block0_out = nullptr;
  ggml_cgraph* graph = nullptr;
};

EncoderGraph build_encoder(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t t);
AdaptorGraph build_adaptor(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t t);
ggml_tensor* adaptor_attention(ggml_context* ctx, ggml_tensor* x, const AdaptorBlock& block, int32_t n_heads,
                               int32_t d_head, int32_t width);

// ---- decoder graphs ----
using PrefillGraph = causal_lm::SplicedPrefillGraph;
using StepGraph = causal_lm::SplicedStepGraph;
using BatchPrefillGraph = causal_lm::SplicedBatchPrefillGraph;
using BatchStepGraph = causal_lm::SplicedBatchStepGraph;

CausalLmLayerWeights layer_view(const Weights& w, int32_t layer);
CausalLmHparams layer_params(const Hparams& hp);
PrefillGraph build_decoder(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache,
                           int32_t t_prompt, int32_t t_audio, int32_t prefix_len, int32_t suffix_len, bool flash,
                           bool last_only);
StepGraph build_step(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache, int32_t n_kv,
                     bool flash);
BatchPrefillGraph build_prefill_batched(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache,
                                        int32_t t, int32_t t_audio, int32_t b, bool flash);
BatchStepGraph build_step_batched(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache,
                                  int32_t n_kv, int32_t b, bool flash);

// ---- runs ----
orlay_status run(orlay_session* session, const float* samples, int32_t n_samples, const orlay_run_params& params);
orlay_status run_batch(orlay_session* session, const float* const* samples, const int32_t* n_samples, int32_t count,
                       const orlay_run_params& params);
// The encoder and adaptor over `features` (T rows); `audio` gets the first
// n_audio embeddings; the compute time is added to `encode_us`.
orlay_status encode_utterance(FunAsrNanoSession& session, const std::vector<float>& features, int32_t t, bool dump,
                              std::vector<float>& audio, int32_t& n_audio, uint64_t& encode_us);

}  // namespace orlay::funasr_nano
