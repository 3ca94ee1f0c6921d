// The canary family ("canary"): a FastConformer encoder over 128-bin log-mel
// features subsampled by 8, an optional projection to the decoder width, and
// a pre-norm transformer decoder with self- and cross-attention that decodes
// greedily from a multitask prompt of special tokens (languages, task,
// punctuation; in the "canary2" format also the ITN, timestamp and
// diarization switches and an optional transcript prefix). The decoder's
// cache and graphs are the shared ones (encdec/decoder_graph.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "conformer/conformer.h"
#include "encdec/decoder_graph.h"
#include "encdec/encdec_model.h"
#include "encdec/encoder_stack.h"
#include "frontend/mel_frontend.h"
#include "ggml.h"
#include "model/arch_descriptor.h"
#include "model/model.h"
#include "model/weight_store.h"
#include "orlay/orlay.h"
#include "tokenizer/tokenizer.h"

namespace orlay {
class GgufLoader;
}

namespace orlay::canary {

inline constexpr const char* kWho = "canary";
inline constexpr int32_t kDefaultContext = 1024;
inline constexpr int32_t kMinGenerationBudget = 512;
// The only geometry the encoder graph is built for.
using encdec::kNumMels;
using encdec::kSubsamplingFactor;
// Feature bit 3, set with ORLAY_FEATURE_PNC: the family's multitask prompt.
inline constexpr int kFeatureMultitaskPrompt = 3;

struct CanaryHparams {
  // Encoder.
  int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_d_ff = 0, conv_kernel = 0;
  int32_t subsampling_factor = 0, subsampling_channels = 0, pos_emb_max_len = 0;
  bool use_bias = false;
  // Decoder.
  int32_t dec_n_layers = 0, dec_d_model = 0, dec_n_heads = 0, dec_d_ff = 0, max_position = 0, vocab_size = 0;
  std::string activation;
  bool pre_ln = true;
  bool learn_positional_encodings = false;
  bool encoder_decoder_proj = false;
  // Sub-tokenizer table: language -> id range [offset, offset + size).
  bool single_sp = false;
  std::vector<std::string> lang_codes;
  std::vector<int32_t> lang_offsets;
  std::vector<int32_t> lang_sizes;
  int32_t bos_id = -1;
  int32_t eos_id = -1;
  std::string prompt_format;
  // Special ids, -1 when absent.
  int32_t startoftranscript_id = -1, startofcontext_id = -1, endoftext_id = -1, pad_id = -1, nospeech_id = -1;
  int32_t pnc_id = -1, nopnc_id = -1, itn_id = -1, noitn_id = -1, timestamp_id = -1, notimestamp_id = -1;
  int32_t diarize_id = -1, nodiarize_id = -1, spkchange_id = -1, audioseparator_id = -1;
  int32_t transcribe_id = -1, translate_id = -1;
  // Language token table: code -> prompt token id.
  std::vector<std::string> language_codes;
  std::vector<int32_t> language_token_ids;
  std::vector<std::string> translation_pairs;  // "src>dst"
  // Front end.
  std::string frontend_type;
  int32_t num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
  std::string window, normalize;
  float dither = 0.0f, pre_emphasis = 0.0f, f_min = 0.0f, f_max = 0.0f;
  std::string pad_mode;
};

// One decoder layer: the same 26 slots, in the same order, as cohere's, so
// the shared decoder builders read canary's layers as they are.
using DecoderLayerWeights = encdec::DecoderLayerWeights;

struct CanaryWeights {
  conformer::PreEncodeWeights pre;
  std::vector<conformer::ConformerLayerWeights> enc_layers;
  ggml_tensor* enc_proj_w = nullptr;  // null unless encoder_decoder_proj
  ggml_tensor* enc_proj_b = nullptr;
  ggml_tensor* token_embd = nullptr;  // [D, V]
  ggml_tensor* pos_enc = nullptr;     // [D, max_position]
  ggml_tensor* embed_norm_w = nullptr;
  ggml_tensor* embed_norm_b = nullptr;
  std::vector<DecoderLayerWeights> dec_layers;
  ggml_tensor* final_norm_w = nullptr;
  ggml_tensor* final_norm_b = nullptr;
  ggml_tensor* head_w = nullptr;  // [D, V], its own matrix
  ggml_tensor* head_b = nullptr;
};

class CanaryModel : public encdec::EncDecModel {
 public:
  CanaryHparams hparams;
  CanaryWeights weights;
};

extern const ArchDescriptor descriptor;

// ---------------------------------------------------------------- model file

// Reads every stt.canary.* and stt.frontend.* key and checks them; 1 for a
// null context, 4 after one line at the first failure.
orlay_status load_hparams(const gguf_context* ctx, CanaryHparams& hp);
// Sample rate 16000, translation on, no timestamps, feature bits 3 and PNC.
void init_caps(CanaryModel& model);
// Binds and checks every tensor of the file (metadata only).
orlay_status build_weights(ggml_context* ctx, const CanaryHparams& hp, CanaryWeights& w);
orlay_status load(GgufLoader& loader, const orlay_model_params& params, orlay_model** out);

// Load-time transforms.
orlay_status fuse_batch_norm(CanaryModel& model);
orlay_status promote_conv_pw(CanaryModel& model);

// ---------------------------------------------------------------- prompt

// The prompt token of a language code: the first entry of the language token
// table with this code; -1 when absent (or the code is null).
int32_t language_token_id(const CanaryHparams& hp, const char* code);
// Every pair when the model lists none; else exactly "source>target".
bool is_pair_advertised(const CanaryHparams& hp, const char* source, const char* target);
// [startoftranscript, source, task, target, pnc|nopnc]; empty when an id is
// missing. A target other than the source translates whatever the task.
std::vector<int32_t> build_canary_prompt(const CanaryHparams& hp, int32_t source, int32_t target, const char* task,
                                         bool pnc);
// [▁ (single_sp)], startofcontext, startoftranscript, <|emo:undefined|>,
// source, target, pnc|nopnc, noitn, notimestamp, nodiarize, prefix...;
// empty when an id is missing. ITN, timestamps and diarization always off.
std::vector<int32_t> build_canary2_prompt(const CanaryModel& model, int32_t source, int32_t target, bool pnc,
                                          const std::vector<int32_t>& prefix);
// The transcript prefix in the sub-vocabulary of `language` (the whole one
// with a single SentencePiece model): 0, 1 (control-token text), 10 (no
// sub-vocabulary; when a code is listed twice the later range is used) or
// the range encoder's status.
orlay_status encode_prefix(const CanaryModel& model, const char* prefix, const char* language,
                           std::vector<int32_t>& out);

// Source and target codes and the task of a run's parameters.
struct RunLanguages {
  const char* source = "en";
  const char* target = "en";
  bool translate = false;
  bool pnc = true;
};
RunLanguages run_languages(const orlay_run_params* params);

// The prompt of a run: languages resolved, pair checked, prefix encoded (with
// `use_prefix`), layout built. `quiet` logs nothing (run_batch). Statuses 10
// (language or pair), 1 (empty prompt, control text in the prefix) or the
// prefix encoder's.
orlay_status run_prompt(const CanaryModel& model, const orlay_run_params* params, bool use_prefix, bool quiet,
                        std::vector<int32_t>& prompt, std::vector<int32_t>& prefix);

// The decoder context of a session: its n_ctx when positive and below the
// model limit (max_position, 1024 without one), else the limit.
int32_t decoder_context(const CanaryHparams& hp, int32_t session_n_ctx);
// max(generation_budget, 512) limited by the context left after the prompt.
int32_t max_new_tokens(int32_t t_enc, double frame_ms, int32_t n_ctx, int32_t n_prompt);

// The relative positional table of the encoder (shared with the other
// FastConformer families): [d, 2T - 1], column c for the distance T - 1 - c,
// sin at even and cos at odd rows.
void relative_position_table(int32_t d, int32_t t, std::vector<float>& inv_freq, std::vector<float>& table);

}  // namespace orlay::canary
