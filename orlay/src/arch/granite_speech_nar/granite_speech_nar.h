// The non-autoregressive granite family: granite's conformer encoder with a
// character CTC head at half depth (whose blank probabilities weigh the
// frames) and a BPE CTC head on top, whose pooled greedy draft a Granite text
// decoder refines in one bidirectional pass over the Q-Former's audio
// embeddings followed by the draft interleaved with end tokens.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "arch/granite_speech/granite_speech.h"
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

namespace orlay::granite_nar {

inline constexpr const char* kWho = "granite_nar";
inline constexpr const char* kDefaultVariant = "granite-speech-nar";
inline constexpr int32_t kMinDecoderIds = 8;
inline constexpr int32_t kOutputReserve = 256;

struct GraniteNarHparams {
  int32_t enc_n_layers = 0, enc_hidden = 0, enc_n_heads = 0, enc_head_dim = 0, enc_input_dim = 0,
          enc_output_dim = 0, enc_bpe_output_dim = 0, enc_bpe_pool_window = 0, enc_bpe_blank_id = 0,
          enc_self_cond_layer = 0, enc_ff_mult = 0, enc_conv_kernel = 0, enc_conv_expansion = 0,
          enc_max_pos_emb = 0, enc_context_size = 0;
  std::vector<int32_t> layer_indices;
  int32_t prj_n_layers = 0, prj_hidden = 0, prj_mlp_ratio = 0, prj_n_heads = 0, prj_encoder_dim = 0,
          prj_num_encoder_layers = 0, prj_block_size = 0, prj_downsample_rate = 0, prj_llm_dim = 0;
  float prj_layernorm_eps = 0.0f;
  bool prj_attn_bias = true, prj_mlp_bias = true, scale_projected_embeddings = true;
  int32_t dec_n_layers = 0, dec_hidden = 0, dec_intermediate = 0, dec_n_heads = 0, dec_n_kv_heads = 0,
          dec_head_dim = 0;
  std::string dec_hidden_act;
  float dec_rms_norm_eps = 0.0f, dec_rope_theta = 0.0f;
  int32_t dec_max_positions = 0;
  bool dec_tie_embeddings = true;
  int32_t dec_vocab_size = 0;
  float dec_embedding_multiplier = 0.0f, dec_logits_scaling = 0.0f, dec_attention_multiplier = 0.0f,
        dec_residual_multiplier = 0.0f;
  int32_t bos_id = -1, eos_id = -1, pad_id = -1;
  std::string fe_type;
  int32_t fe_sample_rate = 0, fe_num_mels = 0, fe_n_fft = 0, fe_win_length = 0, fe_hop_length = 0;
  std::string fe_window, fe_normalize, fe_pad_mode = "reflect", fe_mel_norm = "htk";
  std::vector<std::string> ctc_chars;
};

// Encoder blocks share granite's record (and so its convolution module and
// the BatchNorm fold); the decoder blocks granite's decoder layer.
using EncoderBlock = granite::EncoderBlock;
using DecoderBlock = granite::DecoderLayer;

struct ProjectorBlock {
  ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
  ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *k_b = nullptr, *v_w = nullptr, *v_b = nullptr,
              *o_w = nullptr, *o_b = nullptr;
  ggml_tensor *norm_ffn_w = nullptr, *norm_ffn_b = nullptr;
  ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
};

struct GraniteNarWeights {
  ggml_tensor *input_linear_w = nullptr, *input_linear_b = nullptr;
  ggml_tensor *ctc_proj_w = nullptr, *ctc_proj_b = nullptr;
  ggml_tensor *ctc_bypass_w = nullptr, *ctc_bypass_b = nullptr;
  ggml_tensor *ctc_bpe_w = nullptr, *ctc_bpe_b = nullptr;  // none without the BPE head
  std::vector<EncoderBlock> enc_blocks;
  std::vector<ggml_tensor*> layer_norm_w, layer_norm_b;
  ggml_tensor *layer_projector_w = nullptr, *layer_projector_b = nullptr;
  ggml_tensor *out_norm_w = nullptr, *out_norm_b = nullptr;
  ggml_tensor *out_linear_w = nullptr, *out_linear_b = nullptr;
  ggml_tensor* query = nullptr;
  ggml_tensor* window_positions = nullptr;
  std::vector<ProjectorBlock> prj_blocks;
  ggml_tensor* token_embd = nullptr;
  std::vector<DecoderBlock> dec_blocks;
  ggml_tensor* output_norm = nullptr;
};

class GraniteNarModel : public orlay_model {
 public:
  GraniteNarModel() = default;
  ~GraniteNarModel() override;
  const Tokenizer* tokenizer() const override { return &tok; }

  Tokenizer tok;
  GraniteNarHparams hparams;
  GraniteNarWeights weights;
  WeightStore store;  // the file's tensors, then the folded BatchNorm pairs
  std::optional<MelFrontend> frontend;
};

class GraniteNarSession : public orlay_session {
 public:
  GraniteNarSession() = default;
  const GraniteNarModel& nar_model() const { return *static_cast<const GraniteNarModel*>(model); }

  std::vector<float> stacked;       // T rows of 2 x n_mels
  std::vector<float> captured;      // T rows of H x captures
  std::vector<float> bpe_logits;    // T rows of bpe_output_dim
  std::vector<float> audio_embeds;  // n_audio rows of llm_dim
  int32_t t = 0;
  int32_t n_audio = 0;
  std::vector<int32_t> draft;   // the last run's CTC draft
  std::vector<int32_t> answer;  // the last run's output ids
  // The last run's compute phases.
  struct Phases {
    int64_t encoder_us = 0, draft_us = 0, projector_us = 0, decoder_us = 0;
  } last_phases;
};

extern const ArchDescriptor descriptor;

// ---- model file ----
orlay_status load(GgufLoader& loader, const orlay_model_params& params, orlay_model** out);
orlay_status load_hparams(const gguf_context* ctx, GraniteNarHparams& hp);
orlay_status bind_tensors(ggml_context* ctx, const GraniteNarHparams& hp, GraniteNarWeights& w);
// block_size / downsample_rate, 3 when the rate is not positive, 0 without blocks.
int32_t tokens_per_window(const GraniteNarHparams& hp);
int64_t max_audio_ms(const GraniteNarHparams& hp);
orlay_status init_context(orlay_model* model, const orlay_session_params& params, orlay_session** out);

// ---- graph pieces ----

// ---- encoder and draft ----
using granite::mel_stack;

// Encoder block index of each layer_indices entry: G > 0 -> G - 1, G < 0 ->
// N + G, 0 -> 0.
std::vector<int32_t> capture_blocks(const std::vector<int32_t>& layer_indices, int32_t n_layers);

struct GraniteNarEncoderGraph {
  ggml_tensor* mel_in = nullptr;
  ggml_tensor* pos_rows = nullptr;
  ggml_tensor* last_block_mask = nullptr;
  ggml_tensor* zero_pad = nullptr;
  ggml_tensor* cat_out = nullptr;          // [H x captures, T]
  ggml_tensor* ctc_logits = nullptr;       // [O, T]
  ggml_tensor* bpe_logits = nullptr;       // [Vb, T] or none
  ggml_tensor* mid_blank_probs = nullptr;  // [T]
  std::vector<ggml_tensor*> taps;
  ggml_cgraph* graph = nullptr;
  int32_t n_blocks = 0;
  int32_t last_valid = 0;
};

inline constexpr size_t kEncoderNodes = 16384;
inline constexpr size_t kProjectorNodes = 4096;
inline constexpr size_t kDecoderNodes = 16384;

GraniteNarEncoderGraph build_encoder(ggml_context* ctx, const GraniteNarWeights& w, const GraniteNarHparams& hp,
                                     int32_t t);
void fill_encoder_inputs(const GraniteNarEncoderGraph& g, const GraniteNarHparams& hp, const float* rows, int32_t t);

// Importance-weighted pooling of the BPE logits (T rows of vb) over spans of
// `window` frames, greedy with collapse; labels shift down by one when the
// blank is 0.
void bpe_ctc(const std::vector<float>& importance, const std::vector<float>& logits, int32_t vb, int32_t t,
             int32_t window, int32_t blank, std::vector<int32_t>& draft);

// ---- projector and decoder ----
struct GraniteNarProjectorGraph {
  ggml_tensor* enc_in = nullptr;
  ggml_tensor* t_pad_zero = nullptr;
  ggml_tensor* out = nullptr;          // [J, n_tok]
  ggml_tensor* qformer_out = nullptr;  // [P, q, n_windows]
  ggml_cgraph* graph = nullptr;
  int32_t n_windows = 0, n_tok = 0, pad = 0;
};

struct GraniteNarDecoderGraph {
  ggml_tensor* audio_in = nullptr;
  ggml_tensor* text_ids = nullptr;
  ggml_tensor* positions = nullptr;
  ggml_tensor* text_logits = nullptr;  // [V, n_text]
  ggml_tensor* flat_embeds = nullptr;  // [D, n_all]
  ggml_cgraph* graph = nullptr;
  int32_t n_audio = 0, n_text = 0, n_all = 0;
};

GraniteNarProjectorGraph build_projector(ggml_context* ctx, const GraniteNarWeights& w, const GraniteNarHparams& hp,
                                         int32_t t);
granite::GraniteDecoderParams decoder_params(const GraniteNarHparams& hp);
// One bidirectional decoder layer over all n_all positions, no cache.
ggml_tensor* decoder_layer(ggml_context* ctx, ggml_tensor* x, const DecoderBlock& layer,
                           const granite::GraniteDecoderParams& p, int32_t n_all, ggml_tensor* positions);
GraniteNarDecoderGraph build_decoder(ggml_context* ctx, const GraniteNarWeights& w, const GraniteNarHparams& hp,
                                     int32_t n_audio, int32_t n_text);

// ---- run ----
// e, d0, e, d1, ..., e, padded with e to at least kMinDecoderIds.
std::vector<int32_t> interleave(const std::vector<int32_t>& draft, int32_t eos);
// Drops `eos` and repeats of the previous arg-max (eos included).
std::vector<int32_t> collapse(const std::vector<int32_t>& argmax, int32_t eos);
orlay_status run(orlay_session* session, const float* samples, int32_t n_samples, const orlay_run_params& params);

}  // namespace orlay::granite_nar
