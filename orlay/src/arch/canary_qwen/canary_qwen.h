// The canary_qwen family: a FastConformer encoder over 128-band log-mel
// features, a linear projector into the width of a Qwen-style causal
// decoder, and a fixed chat prompt whose placeholder positions take the audio
// embeddings; greedy decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "causal_lm/causal_lm.h"
#include "causal_lm/lm_weights.h"
#include "causal_lm/spliced_decoder.h"
#include "conformer/conformer.h"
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

namespace orlay::canary_qwen {

inline constexpr const char* kWho = "canary_qwen";
inline constexpr const char* kDefaultVariant = "canary-qwen-2.5b";
inline constexpr int32_t kSubsampling = 8;
inline constexpr int32_t kNumMels = 128;
inline constexpr int32_t kPromptAllowance = 32;
inline constexpr int32_t kOutputReserve = 256;
// Decoder positions below which no audio fits (prompt allowance and output reserve).
inline constexpr int32_t kAudioFloor = 288;
inline constexpr int32_t kFirstCache = 2048;

struct Hparams {
  int32_t enc_n_layers = 0;
  int32_t enc_d_model = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_d_ff = 0;
  int32_t enc_conv_kernel = 0;
  int32_t enc_subsampling_factor = 0;
  int32_t enc_subsampling_channels = 0;
  int32_t enc_pos_emb_max_len = 0;
  int32_t output_dim = 0;
  int32_t audio_locator_id = -1;
  int32_t dec_n_layers = 0;
  int32_t dec_hidden = 0;
  int32_t dec_intermediate = 0;
  int32_t dec_n_heads = 0;
  int32_t dec_n_kv_heads = 0;
  int32_t dec_head_dim = 0;
  int32_t dec_max_pos = 0;
  int32_t dec_vocab = 0;
  float rms_norm_eps = 0.0f;
  float rope_theta = 0.0f;
  bool tie_word_embeddings = true;
  int32_t sample_rate = 0;
  int32_t num_mels = 0;
  int32_t n_fft = 0;
  int32_t win_length = 0;
  int32_t hop_length = 0;
  float pre_emphasis = 0.0f;
  float f_min = 0.0f;
  float f_max = 0.0f;
  std::string pad_mode;
  std::string normalize;
  // From the tokenizer.
  int32_t n_vocab = 0;
  int32_t bos_id = -1;
  int32_t eos_id = -1;
};

using DecoderLayer = causal_lm::DecoderBlock;  // with per-head norms

struct Weights {
  conformer::PreEncodeWeights pre;
  std::vector<conformer::ConformerLayerWeights> enc_layers;
  ggml_tensor* proj_w = nullptr;
  ggml_tensor* proj_b = nullptr;
  ggml_tensor* token_embd = nullptr;  // also the output head
  std::vector<DecoderLayer> dec_layers;
  ggml_tensor* output_norm = nullptr;
};

struct ChatIds {
  int32_t im_start = -1;
  int32_t im_end = -1;
  int32_t user = -1;
  int32_t assistant = -1;
};

class CanaryQwenModel : public orlay_model {
 public:
  CanaryQwenModel() = default;
  ~CanaryQwenModel() override;
  const Tokenizer* tokenizer() const override { return &tok; }

  Tokenizer tok;
  Hparams hparams;
  Weights weights;
  WeightStore store;    // the file's tensors, the folded pair, the promoted copies, the back ends
  WeightBuffer packed;  // the gate/up tensors of pack_gate_up
  std::optional<MelFrontend> frontend;
  std::vector<int32_t> prefix_ids;
  std::vector<int32_t> suffix_ids;
  ChatIds chat;
  // Counts and bytes of the F32 copies made at load (kept beside the originals).
  size_t conv_promoted = 0;
  size_t linear_promoted = 0;
  size_t promoted_bytes = 0;
};

class CanaryQwenSession : public orlay_session {
 public:
  CanaryQwenSession() = default;
  ~CanaryQwenSession() override;
  const CanaryQwenModel& cq_model() const { return *static_cast<const CanaryQwenModel*>(model); }

  KvCache kv;
  KvCache kv_batched;
  int32_t batched_slots = 0;
  int32_t batched_n_ctx = 0;
  std::vector<float> features;  // n_mels x n_frames, band-major
  std::vector<float> pos_table;
  std::vector<float> inv_freq;
  std::vector<float> audio;  // P x T_audio
  bool use_flash_encoder = false;
  bool use_flash_decoder = true;
  // The last run's decode phases.
  int64_t last_prefill_us = 0;
  causal_lm::SplicedStepStats last_steps;
};

extern const ArchDescriptor descriptor;

// ---- model file ----
orlay_status load(GgufLoader& loader, const orlay_model_params& params, orlay_model** out);
void init_caps(CanaryQwenModel& model);
orlay_status load_hparams(const gguf_context* ctx, Hparams& hp);
orlay_status bind_tensors(ggml_context* ctx, const Hparams& hp, Weights& weights);
orlay_status build_chat_prompt(CanaryQwenModel& model);
orlay_status fuse_batch_norm(CanaryQwenModel& model);
orlay_status promote_conv_weights(CanaryQwenModel& model);
orlay_status promote_linear_weights(CanaryQwenModel& model);
// (max_pos - 288) x factor x hop x 1000 / sr; 0 when it cannot be.
int64_t max_audio_ms(const Hparams& hp);
double ms_per_audio_token(const Hparams& hp);
orlay_status init_context(orlay_model* model, const orlay_session_params& params, orlay_session** out);

// ---- graphs ----
struct EncoderGraph {
  ggml_tensor* mel_in = nullptr;
  ggml_tensor* pos_emb_in = nullptr;
  ggml_tensor* output = nullptr;  // "perception.proj.out" [P, T_enc]
  ggml_tensor* pre_encode_out = nullptr;
  ggml_tensor* block0_out = nullptr;
  ggml_tensor* mid_out = nullptr;
  ggml_tensor* last_out = nullptr;
  ggml_tensor* enc_final = nullptr;
  ggml_tensor* proj_out = nullptr;
  ggml_cgraph* graph = nullptr;
};

using PrefillGraph = causal_lm::SplicedPrefillGraph;
using StepGraph = causal_lm::SplicedStepGraph;
using BatchPrefillGraph = causal_lm::SplicedBatchPrefillGraph;
using BatchStepGraph = causal_lm::SplicedBatchStepGraph;

// What the shared decoder graphs read of this family.
causal_lm::SplicedDecoder decoder_view(const Weights& w, const Hparams& hp);
// Rows r = 0 .. 2T-2 for relative positions T-1-r: sin at column 2i, cos at
// 2i + 1, inv_freq[i] = exp(-ln(10000) / d x 2i).
void rel_pos_table(std::vector<float>& table, std::vector<float>& inv_freq, int32_t d, int32_t t);
EncoderGraph build_encoder(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_mel_frames,
                           int32_t attn_type, bool flash, const char* backend_name);
PrefillGraph build_decoder(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache,
                           int32_t t_prompt, int32_t t_audio, int32_t prefix_len, int32_t suffix_len, bool flash,
                           bool last_only);
StepGraph build_step(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache, int32_t max_n_kv,
                     bool flash);
BatchPrefillGraph build_prefill_batched(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache,
                                        int32_t t, int32_t t_audio, int32_t b, bool flash);
BatchStepGraph build_step_batched(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache,
                                  int32_t max_n_kv, int32_t b, bool flash);

// ---- runs ----
// The session's context limit: n_ctx when 0 < n_ctx < max positions.
int32_t context_limit(const orlay_session& session, const Hparams& hp);
// max(0, min(max(generation_budget, 256), room)).
int32_t output_budget(const CanaryQwenModel& model, int32_t n_audio, int64_t room);
// Powers of two from 1024 up covering `need`, at most `limit` and 2^30.
int32_t cache_size(int64_t need, int32_t limit);
// Prefix, one locator per audio embedding, suffix.
std::vector<int32_t> prompt_ids(const CanaryQwenModel& model, int32_t n_audio);
// Encoder and projector of one utterance: 0, 4, 7 (context or graph memory),
// 8 (scheduler or compute) or 13. The single run's (`single`) dumps its taps
// and logs one line per failure; a batch item's is silent.
orlay_status encode_utterance(CanaryQwenSession& s, const std::vector<float>& features, int32_t n_frames, bool single,
                              std::vector<float>& audio, int32_t& n_audio, uint64_t& encode_us);
orlay_status run(orlay_session* session, const float* samples, int32_t n_samples, const orlay_run_params& params);
orlay_status run_batch(orlay_session* session, const float* const* samples, const int32_t* n_samples, int32_t count,
                       const orlay_run_params& params);

}  // namespace orlay::canary_qwen
