// The sensevoice family: Kaldi filterbank features with low-frame-rate
// stacking and CMVN, four learned prompt vectors (language, event, emotion,
// text normalisation) in front of the frames, two stacks of SAN-M layers and
// a CTC head, decoded greedily on the host. No streaming, no timestamps.
//
// The CTC blank is always id 0, whatever the tokenizer names as its blank.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "conformer/sanm.h"
#include "frontend/kaldi_fbank.h"
#include "ggml.h"
#include "gguf.h"
#include "model/arch_descriptor.h"
#include "model/model.h"
#include "model/weight_store.h"
#include "session/session.h"
#include "tokenizer/tokenizer.h"

namespace orlay {
class GgufLoader;
}

namespace orlay::sensevoice {

inline constexpr const char* kWho = "sensevoice";
inline constexpr int32_t kMaxAudioMs = 30000;
// Rows of the prompt embedding table; every prompt id indexes it.
inline constexpr int32_t kPrefixRows = 16;
// Prompt positions in front of the frames: language, event, emotion, text normalisation.
inline constexpr int32_t kPrefixPositions = 4;
// The event and emotion rows are fixed.
inline constexpr int32_t kEventRow = 1;
inline constexpr int32_t kEmotionRow = 2;
// The CTC blank, fixed at 0 whatever the tokenizer's blank id says.
inline constexpr int32_t kBlank = 0;

struct SenseVoiceHparams {
  int32_t n_blocks = 0;  // main stack, "enc.encoders0.0" included
  int32_t tp_blocks = 0;
  int32_t d_model = 0;
  int32_t d_input = 0;  // num_mels * lfr_m
  int32_t n_heads = 0;
  int32_t d_ff = 0;
  int32_t kernel_size = 0;  // FSMN memory kernel, odd
  int32_t sanm_shift = 0;   // only 0 is served
  std::string attention_type;
  bool normalize_before = true;  // only true is served
  int32_t vocab_size = 0;        // the tokenizer's size, set by load; <= 0 before
  std::string frontend_type;
  int32_t num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
  std::string window, normalize, fbank_style;
  float dither = 0.0f;
  bool upscale_samples = true, snip_edges = true;
  int32_t lfr_m = 0, lfr_n = 0;
  int32_t lang_auto = 0, lang_zh = 0, lang_en = 0, lang_yue = 0, lang_ja = 0, lang_ko = 0, lang_nospeech = 0;
  int32_t withitn = 0, woitn = 0;
};

using LayerWeights = sanm::SanmLayerWeights;

struct SenseVoiceWeights {
  ggml_tensor *cmvn_shift = nullptr, *cmvn_scale = nullptr;
  ggml_tensor* embed = nullptr;  // [d_input, 16]
  LayerWeights first_layer;
  std::vector<LayerWeights> layers;  // n_blocks - 1
  ggml_tensor *after_norm_weight = nullptr, *after_norm_bias = nullptr;
  std::vector<LayerWeights> tp_layers;
  ggml_tensor *tp_norm_weight = nullptr, *tp_norm_bias = nullptr;
  ggml_tensor *ctc_weight = nullptr, *ctc_bias = nullptr;
};

class SenseVoiceModel : public orlay_model {
 public:
  SenseVoiceModel();
  ~SenseVoiceModel() override;
  const Tokenizer* tokenizer() const override { return &tok; }

  Tokenizer tok;
  SenseVoiceHparams hparams;
  SenseVoiceWeights weights;
  WeightStore store;
  std::unique_ptr<KaldiFbank> fbank;  // set when load has finished
};

class SenseVoiceSession : public orlay_session {
 public:
  ~SenseVoiceSession() override;
  const SenseVoiceModel& sensevoice_model() const { return *static_cast<const SenseVoiceModel*>(model); }

  std::vector<float> features;   // T rows of d_input values (a batch: packed, padded)
  std::vector<float> positions;  // (T + 4) rows of d_input values
  std::vector<float> log_probs;  // host copy of "ctc.log_probs"
  std::vector<int32_t> ids;      // collapsed ids of the utterance being decoded
  std::vector<int32_t> best;     // each log-probability row's greedy id, written by the graph
};

extern const ArchDescriptor descriptor;

// Model file.
orlay_status load_hparams(const gguf_context* ctx, SenseVoiceHparams& hp);
orlay_status build_sensevoice_weights(ggml_context* ctx, const SenseVoiceHparams& hp, SenseVoiceWeights& w);
// Sample rate 16000, no timestamps, no translation, feature bits 3 and ITN.
void init_caps_itn(orlay_model& model);
orlay_status load(GgufLoader& loader, const orlay_model_params& params, orlay_model** out);

// Encoder graph over n_batch utterances of n_lfr_frames feature rows (the
// longest); pad masks only when asked and n_batch > 1.
struct SenseVoiceEncoderGraph {
  ggml_tensor* features_in = nullptr;  // F32 [d_input, T, B]
  ggml_tensor* lid_idx = nullptr;      // I32 [1]
  ggml_tensor* event_emo_idx = nullptr;  // I32 [2]
  ggml_tensor* textnorm_idx = nullptr;   // I32 [1]
  ggml_tensor* pe = nullptr;             // F32 [d_input, T + 4]
  ggml_tensor* attn_pad_mask = nullptr;  // F32 [T + 4, 1, 1, B] or none
  ggml_tensor* conv_pad_mask = nullptr;  // F32 [1, T + 4, B] or none
  ggml_tensor* output = nullptr;         // "ctc.log_probs" F32 [vocab, T + 4, B]
  // Taps for the debug dumps.
  ggml_tensor *features = nullptr, *lid_emb = nullptr, *event_emo_emb = nullptr, *textnorm_emb = nullptr,
              *with_prefix = nullptr, *embed_out = nullptr, *first_out = nullptr;
  ggml_tensor *enc0_out = nullptr, *enc_mid_out = nullptr, *enc_last_out = nullptr, *after_norm = nullptr;
  ggml_tensor *tp0_out = nullptr, *tp_mid_out = nullptr, *tp_last_out = nullptr, *tp_norm = nullptr;
  ggml_tensor* logits_raw = nullptr;
  // Layer indices of the middle and last taps (-1: none of their own).
  int32_t enc_mid = -1, enc_last = -1, tp_mid = -1, tp_last = -1;
  bool flash = false;
  // Where the graph writes each output row's greedy id (null: not written).
  const int32_t* best_ids = nullptr;
  ggml_cgraph* graph = nullptr;
};

// With best_ids (room for (n_lfr_frames + 4) * n_batch values), the CTC head
// also writes each row's greedy id there.
SenseVoiceEncoderGraph build_encoder_graph(ggml_context* ctx, const SenseVoiceWeights& w, const SenseVoiceHparams& hp,
                                           int32_t n_lfr_frames, int32_t n_batch, bool pad_masks,
                                           int32_t* best_ids = nullptr);

// Session.
orlay_status init_context(orlay_model* model, const orlay_session_params& params, orlay_session** out);
orlay_status run(orlay_session* session, const float* samples, int32_t n_samples, const orlay_run_params& params);
orlay_status run_batch(orlay_session* session, const float* const* samples, const int32_t* n_samples, int32_t n,
                       const orlay_run_params& params);
// The language prompt row of a requested language (none, "", "auto" and
// unknown codes: lang_auto).
int32_t resolve_language(const SenseVoiceHparams& hp, const char* language);
// The text-normalisation row: woitn for itn OFF, withitn otherwise.
int32_t resolve_textnorm(const SenseVoiceHparams& hp, int32_t itn);
// Greedy CTC over n_frames rows of `vocab` log-probabilities into the
// session's result; always 0. `best`, when given, holds each row's greedy id
// (argmax_first of the row) already.
orlay_status decode_ctc_text(SenseVoiceSession& session, const SenseVoiceModel& model, const orlay_run_params* params,
                             const float* log_probs, int32_t n_frames, int32_t vocab, const char* language,
                             int32_t n_samples, const int32_t* best = nullptr);

}  // namespace orlay::sensevoice
