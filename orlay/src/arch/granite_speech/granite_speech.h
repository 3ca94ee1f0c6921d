// The granite_speech family: a conformer encoder over stacked log-mel frames
// (block-local Shaw attention, CTC self-conditioning in the middle), a
// Q-Former projector turning fixed windows of encoder frames into a few audio
// embeddings each, and a Granite causal decoder reading a chat prompt with the
// embeddings spliced in. The answer's "[T:n]" and "[Speaker N]" tags become
// word times and speaker turns.
//
// mel_stack, the encoder, the Q-Former layers and the decoder layers are
// public here so that the non-autoregressive granite family can call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "causal_lm/causal_lm.h"
#include "causal_lm/lm_weights.h"
#include "conformer/conformer.h"
#include "frontend/mel_frontend.h"
#include "ggml.h"
#include "gguf.h"
#include "model/arch_descriptor.h"
#include "model/model.h"
#include "model/weight_store.h"
#include "orlay/orlay.h"
#include "session/recognition_session.h"
#include "session/session.h"
#include "tokenizer/tokenizer.h"

namespace orlay {
class GgufLoader;
}

namespace orlay::granite {

inline constexpr const char* kWho = "granite";
inline constexpr const char* kDefaultVariant = "granite-speech";
inline constexpr float kEncoderEps = 1e-5f;
// Queries of "proj.query" per projector window.
inline constexpr int32_t kQueriesPerWindow = 3;
// Decoder positions kept for the prompt text and the answer.
inline constexpr int32_t kPromptAndOutputReserve = 320;
inline constexpr int32_t kMinOutputTokens = 256;

struct GraniteHparams {
  std::string variant;
  int32_t enc_n_layers = 0, enc_hidden = 0, enc_n_heads = 0, enc_head_dim = 0, enc_input_dim = 0,
          enc_output_dim = 0, enc_ff_mult = 0, enc_conv_kernel = 0, enc_conv_expansion = 0, enc_max_pos_emb = 0,
          enc_context_size = 0;
  std::vector<int32_t> cat_hidden_layers;
  int32_t prj_n_layers = 0, prj_hidden = 0, prj_intermediate = 0, prj_n_heads = 0, prj_encoder_hidden_size = 0,
          prj_cross_attn_frequency = 0;
  std::string prj_hidden_act;
  float prj_layer_norm_eps = 0.0f;
  int32_t prj_max_pos_emb = 0;
  std::string prj_position_embedding_type;
  int32_t dec_n_layers = 0, dec_hidden = 0, dec_intermediate = 0, dec_n_heads = 0, dec_n_kv_heads = 0,
          dec_head_dim = 0;
  std::string dec_hidden_act;
  float dec_rms_norm_eps = 0.0f, dec_rope_theta = 0.0f;
  int32_t dec_max_positions = 0;
  bool dec_tie_embeddings = false;
  int32_t dec_vocab_size = 0;
  float dec_embedding_multiplier = 0.0f, dec_logits_scaling = 0.0f, dec_attention_multiplier = 0.0f,
        dec_residual_multiplier = 0.0f;
  int32_t audio_token_id = 0, downsample_rate = 0, window_size = 0;
  int32_t bos_id = -1, eos_id = -1, pad_id = -1, n_vocab = -1;
  std::string fe_type;
  int32_t fe_num_mels = 0, fe_sample_rate = 0, fe_n_fft = 0, fe_win_length = 0, fe_hop_length = 0;
  std::string fe_window, fe_normalize;
  float fe_dither = 0.0f, fe_pre_emphasis = 0.0f, fe_f_min = 0.0f, fe_f_max = 0.0f;
  std::string fe_pad_mode = "reflect";
  bool fe_center = true;
  std::string fe_mel_norm = "htk";
};

// An encoder block in the shared conformer record: the attention's fused
// key-value weight sits in the key slot, its relative-position table in the
// position slot; the load folds the BatchNorm into kBnScale / kBnShift.
using EncoderBlock = conformer::ConformerLayerWeights;
inline constexpr int kKvSlot = conformer::ConformerLayerWeights::kKW;

struct ProjectorLayer {
  ggml_tensor *sa_q_w = nullptr, *sa_q_b = nullptr, *sa_k_w = nullptr, *sa_k_b = nullptr, *sa_v_w = nullptr,
              *sa_v_b = nullptr, *sa_out_w = nullptr, *sa_out_b = nullptr;
  ggml_tensor *norm_sa_w = nullptr, *norm_sa_b = nullptr;
  ggml_tensor *ca_q_w = nullptr, *ca_q_b = nullptr, *ca_k_w = nullptr, *ca_k_b = nullptr, *ca_v_w = nullptr,
              *ca_v_b = nullptr, *ca_out_w = nullptr, *ca_out_b = nullptr;
  ggml_tensor *norm_ca_w = nullptr, *norm_ca_b = nullptr;
  ggml_tensor *ffn_up_w = nullptr, *ffn_up_b = nullptr, *ffn_down_w = nullptr, *ffn_down_b = nullptr;
  ggml_tensor *norm_ffn_w = nullptr, *norm_ffn_b = nullptr;
};

using DecoderLayer = causal_lm::DecoderBlock;  // without per-head norms

struct GraniteWeights {
  ggml_tensor *input_linear_w = nullptr, *input_linear_b = nullptr;
  ggml_tensor *ctc_proj_w = nullptr, *ctc_proj_b = nullptr;
  ggml_tensor *ctc_bypass_w = nullptr, *ctc_bypass_b = nullptr;
  std::vector<EncoderBlock> enc_blocks;
  ggml_tensor* query = nullptr;
  ggml_tensor *proj_linear_w = nullptr, *proj_linear_b = nullptr;
  ggml_tensor *final_norm_w = nullptr, *final_norm_b = nullptr;
  std::vector<ProjectorLayer> prj_layers;
  ggml_tensor* token_embd = nullptr;
  std::vector<DecoderLayer> dec_layers;
  ggml_tensor* output_norm = nullptr;
  ggml_tensor* output = nullptr;  // null when tied to the embedding
};

struct GraniteRoleTokens {
  int32_t audio = -1, end_of_text = -1, pad = -1, start_of_role = -1, end_of_role = -1;
};

class GraniteModel : public orlay_model {
 public:
  GraniteModel() = default;
  ~GraniteModel() override;
  const Tokenizer* tokenizer() const override { return &tok; }

  Tokenizer tok;
  GraniteHparams hparams;
  GraniteWeights weights;
  WeightStore store;    // the file's tensors, then the folded BatchNorm pairs
  WeightBuffer packed;  // the gate/up tensors of pack_gate_up
  std::optional<MelFrontend> frontend;
  std::string chat_template;
  GraniteRoleTokens roles;
};

class GraniteSession : public orlay_session {
 public:
  GraniteSession() = default;
  ~GraniteSession() override;
  const GraniteModel& granite_model() const { return *static_cast<const GraniteModel*>(model); }

  std::vector<float> mel_rows;     // rows of 2 x n_mels
  std::vector<float> audio_embeds;  // n_audio rows of dec_hidden
  int32_t n_audio = 0;
  bool flash_encoder = false;  // kept for the flash switches; the encoder graph does not read it
  bool flash_decoder = true;
  KvCache kv;
  KvCache kv_batched;
  int32_t batched_utterances = 0;
  int32_t batched_rows = 0;
  std::vector<int32_t> last_tokens;  // the last single run's answer ids, end token dropped
  // The last single run's compute phases.
  struct Phases {
    int64_t encoder_us = 0, projector_us = 0, prefill_us = 0, steps_us = 0;
    int32_t steps = 0;
  } last_phases;
};

extern const ArchDescriptor descriptor;

// ---- model file ----
orlay_status load(GgufLoader& loader, const orlay_model_params& params, orlay_model** out);
void init_caps(orlay_model& model);
orlay_status load_hparams(const gguf_context* ctx, GraniteHparams& hp);
orlay_status resolve_role_tokens(const Tokenizer& tok, GraniteRoleTokens& roles);
orlay_status bind_tensors(ggml_context* ctx, const GraniteHparams& hp, GraniteWeights& w);

// The sizes of one encoder block's tensors.
struct EncoderSizes {
  int64_t hidden = 0;
  int64_t ff_mult = 0;
  int64_t conv_expansion = 0;
  int64_t n_heads = 0;
  int64_t head_dim = 0;
  int64_t max_pos_emb = 0;
  int64_t conv_kernel = 0;
};
// One conformer block's catalogue rows under `prefix` ("enc.blocks.N."):
// `sep` joins a module to its part ('.' here, "ff1.up.weight"; granite_nar's
// files name it "ff1_up.weight").
void add_encoder_block(std::vector<TensorSpec>& t, const std::string& prefix, char sep, const EncoderSizes& sizes,
                       EncoderBlock& b);
// W / downsample_rate when both are positive, else 3.
int32_t queries_per_window(const GraniteHparams& hp);
// The longest clip the decoder positions hold (0 when unknown).
int64_t max_audio_ms(const GraniteHparams& hp);
orlay_status init_context(orlay_model* model, const orlay_session_params& params, orlay_session** out);

// ---- prompt and tasks ----
const char* language_name(const char* text);
bool speaker_attribution_requested(const GraniteModel& model, const orlay_run_params* params);
bool word_timestamp_mode(const GraniteModel& model, const orlay_run_params* params);
orlay_status check_prompt(orlay_session* session, const orlay_run_params& params);
// Appends the ids before and after the audio embeddings; `vocab_tokens`
// (optional) receives the tokens the kept keywords took.
orlay_status build_prompt(const GraniteModel& model, const orlay_run_params* params, int32_t keyword_budget,
                          std::vector<int32_t>& before, std::vector<int32_t>& after, int64_t* vocab_tokens);

// ---- output parsing ----
// Joined words; appends words and one segment over them.
std::string parse_word_timestamps(const std::string& text, int64_t duration_ms, std::vector<WordEntry>& words,
                                  std::vector<SegmentEntry>& segments);
bool parse_speaker_tag(const std::string& text, size_t pos, int32_t& speaker, size_t& next);
bool split_speaker_turns(const std::string& text, std::vector<SegmentEntry>& segments,
                         std::vector<SpeakerTurnEntry>& turns, std::string& result_text);
// The decoded answer into the session's result or a batch item; with a
// transcript prefix the answer is its continuation.
void finish_result(const GraniteModel& model, const orlay_run_params* params, const std::string& decoded,
                   int64_t duration_ms, orlay_session& session);
void finish_batch_result(const GraniteModel& model, const orlay_run_params* params, const std::string& decoded,
                         int64_t duration_ms, BatchItemResult& item);

// ---- encoder and projector graphs ----
// Samples -> rows of two consecutive log-mel frames (2 x n_mels values).
// 1 for no samples or fewer than two frames; 4 for a buffer it did not expect.
orlay_status mel_stack(const MelFrontend& frontend, const float* samples, int32_t n_samples, int32_t n_threads,
                       std::vector<float>& rows, int32_t& n_rows);

struct GraniteEncoderGraph {
  ggml_tensor* mel_in = nullptr;           // [enc_input_dim, T]
  ggml_tensor* pos_rows = nullptr;         // I32 [2K - 1]
  ggml_tensor* last_block_mask = nullptr;  // [K, K, n_blocks]
  ggml_tensor* zero_pad = nullptr;         // [H, K n_blocks - T] or none
  ggml_tensor* out = nullptr;              // [H (1 + captures), T]
  ggml_tensor* input_linear_out = nullptr;
  ggml_tensor* block0_out = nullptr;
  ggml_tensor* block_mid_out = nullptr;
  ggml_tensor* block_last_out = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t n_blocks = 0;
  int32_t last_valid = 0;  // real frames of the last block
};

struct GraniteProjectorGraph {
  ggml_tensor* enc_in = nullptr;   // [E, T]
  ggml_tensor* enc_pad = nullptr;  // [E, pad] or none
  ggml_tensor* out = nullptr;      // [D, n_audio]
  ggml_tensor* qformer_out = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t n_windows = 0;
  int32_t n_audio = 0;
  int32_t pad = 0;
};

inline constexpr size_t kEncoderNodes = 16384;
inline constexpr size_t kProjectorNodes = 4096;
inline constexpr size_t kPrefillNodes = 16384;
inline constexpr size_t kStepNodes = 8192;
// Context tensors for a graph of `nodes` that a builder makes beside the one
// SessionGraph::begin makes.
inline size_t graph_context_tensors(size_t nodes) {
  return 2 * nodes + ggml_graph_overhead_custom(nodes, false) / ggml_tensor_overhead() + 64;
}

GraniteEncoderGraph build_encoder(ggml_context* ctx, const GraniteWeights& w, const GraniteHparams& hp, int32_t t);
ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const EncoderBlock& block, int32_t kernel,
                         int32_t channels);
GraniteProjectorGraph build_projector(ggml_context* ctx, const GraniteWeights& w, const GraniteHparams& hp,
                                      int32_t t);
// queries [P, q, n_windows], windows [E, W, n_windows] -> [P, q, n_windows].
ggml_tensor* qformer_layer(ggml_context* ctx, ggml_tensor* queries, ggml_tensor* windows, const ProjectorLayer& layer,
                           int32_t n_heads, int32_t head_dim, float eps);
// linear over every token of x [in, tokens, n] as one product (ggml
// multiplies a 3-D right side one slice at a time) -> [out, tokens, n].
ggml_tensor* window_linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b);
// q [P, n_q, n], k and v [P, n_kv, n] -> [P, n_q, n]; no mask.
ggml_tensor* qformer_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int32_t n_heads,
                               int32_t head_dim);
// Fills the three host inputs of a built encoder graph.
void fill_encoder_inputs(const GraniteEncoderGraph& g, const GraniteHparams& hp, const float* rows, int32_t t);

// ---- decoder graphs ----
struct GraniteDecoderParams {
  int32_t n_heads = 0, n_kv_heads = 0, head_dim = 0, rope_n_ctx = 0;
  float rms_eps = 0.0f, rope_theta = 0.0f, attention_multiplier = 1.0f, residual_multiplier = 1.0f;
};
GraniteDecoderParams decoder_params(const GraniteHparams& hp);

struct GranitePrefillGraph {
  ggml_tensor* input_ids = nullptr;
  ggml_tensor* audio_features = nullptr;
  ggml_tensor* positions = nullptr;
  ggml_tensor* attn_mask = nullptr;
  ggml_tensor* logits = nullptr;  // [V], last position
  ggml_tensor* token_emb = nullptr;
  ggml_tensor* audio_injected = nullptr;
  ggml_tensor* block0_out = nullptr;
  ggml_tensor* block_mid_out = nullptr;
  ggml_tensor* block_last_out = nullptr;
  ggml_tensor* out_before_head = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t t_prompt = 0, n_audio = 0, n_prefix = 0, n_suffix = 0;
};

struct GraniteStepGraph {
  ggml_tensor* input_id = nullptr;
  ggml_tensor* position = nullptr;
  ggml_tensor* kv_idx = nullptr;
  ggml_tensor* mask = nullptr;
  ggml_tensor* argmax = nullptr;
  ggml_tensor* logits = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t max_n_kv = 0;
};

using GranitePrefillBatchedGraph = causal_lm::SplicedBatchPrefillGraph;
using GraniteStepBatchedGraph = causal_lm::SplicedBatchStepGraph;

ggml_tensor* block_prefill(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const DecoderLayer& layer,
                           const GraniteDecoderParams& p, const KvCache& cache, int32_t layer_index, int32_t n_tokens,
                           ggml_tensor* mask, ggml_tensor* positions, bool flash, bool last_only = false);
ggml_tensor* block_step(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const DecoderLayer& layer,
                        const GraniteDecoderParams& p, const KvCache& cache, int32_t layer_index, int32_t max_n_kv,
                        ggml_tensor* mask, ggml_tensor* position, ggml_tensor* row, bool flash);
ggml_tensor* block_prefill_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const DecoderLayer& layer,
                                   const GraniteDecoderParams& p, const KvCache& cache, int32_t layer_index,
                                   int32_t t_max, int32_t n_batch, ggml_tensor* mask, ggml_tensor* positions,
                                   ggml_tensor* rows, bool flash);
ggml_tensor* block_step_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const DecoderLayer& layer,
                                const GraniteDecoderParams& p, const KvCache& cache, int32_t layer_index,
                                int32_t max_n_kv, int32_t n_batch, ggml_tensor* mask, ggml_tensor* positions,
                                ggml_tensor* rows, bool flash);

// With `last_only` the last layer's feed-forward takes the last row alone (the
// logits keep their bits); the last block's and the head's taps hold that row.
GranitePrefillGraph build_decoder(ggml_context* ctx, const GraniteWeights& w, const GraniteHparams& hp,
                                  const KvCache& cache, int32_t t_prompt, int32_t n_audio, int32_t n_prefix,
                                  int32_t n_suffix, bool flash, bool last_only = false);
GraniteStepGraph build_step(ggml_context* ctx, const GraniteWeights& w, const GraniteHparams& hp,
                            const KvCache& cache, int32_t max_n_kv, bool flash);
GranitePrefillBatchedGraph build_prefill_batched(ggml_context* ctx, const GraniteWeights& w, const GraniteHparams& hp,
                                                 const KvCache& cache, int32_t t_max, int32_t n_audio_max,
                                                 int32_t n_batch, bool flash);
GraniteStepBatchedGraph build_step_batched(ggml_context* ctx, const GraniteWeights& w, const GraniteHparams& hp,
                                           const KvCache& cache, int32_t max_n_kv, int32_t n_batch, bool flash);

// ---- session and runs ----
// dec_max_positions, or the session's smaller positive n_ctx.
int32_t decoder_context(const orlay_session& session, const GraniteHparams& hp);
int32_t token_budget(const GraniteModel& model, const orlay_run_params* params, int32_t n_audio);
// Encoder and projector of one utterance's stacked rows into embeddings;
// `compute_us` gains their compute time.
orlay_status encode_one(GraniteSession& session, const std::vector<float>& rows, int32_t n_rows,
                        std::vector<float>& embeds, int32_t& n_audio, uint64_t& compute_us, bool dump);
orlay_status run(orlay_session* session, const float* samples, int32_t n_samples, const orlay_run_params& params);
orlay_status run_batch(orlay_session* session, const float* const* samples, const int32_t* n_samples, int32_t n,
                       const orlay_run_params& params);

}  // namespace orlay::granite
