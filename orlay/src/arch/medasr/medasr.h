// The medasr family: log-mel frames through a dense layer and two valid
// stride-2 convolutions, conformer layers with rotary attention, weighted
// residuals and a convolution module whose BatchNorm is folded at load, then
// a CTC projection decoded greedily on the host. Token times are 40 ms.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "frontend/mel_frontend.h"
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

namespace orlay::medasr {

inline constexpr const char* kWho = "medasr";
// Token times step by this whatever the frame arithmetic says.
inline constexpr int32_t kTokenMs = 40;
// Greedy CTC never emits these ids (they still end a repeat).
inline constexpr int32_t kFirstSkippedId = 1;
inline constexpr int32_t kLastSkippedId = 3;

struct MedAsrHparams {
  int32_t n_layers = 0, hidden = 0, n_heads = 0, n_kv_heads = 0, head_dim = 0, intermediate = 0;
  std::string hidden_act;
  int32_t conv_kernel = 0;
  float conv_residual_w0 = 1.0f, conv_residual_w1 = 1.0f, ff_residual_w0 = 1.0f, ff_residual_w1 = 1.0f;
  float layer_norm_eps = 1e-5f;
  int32_t max_pos_emb = 0;
  float batch_norm_momentum = 0.0f;
  float rope_theta = 10000.0f;
  std::string rope_type;
  int32_t num_mel_bins = 0;
  int32_t sub_kernel = 0, sub_stride = 0, sub_channels = 0, sub_n_layers = 0;
  int32_t vocab_size = 0;
  int32_t blank_id = 0;
  std::string frontend_type;
  int32_t sample_rate = 0, num_mels = 0, n_fft = 0, win_length = 0, hop_length = 0;
  std::string window, normalize, pad_mode, mel_norm;
  float log_clamp_min = 0.0f, mel_lower_hz = 0.0f, mel_upper_hz = 0.0f;
};

struct MedAsrSubsamplingWeights {
  ggml_tensor *dense_0_w = nullptr, *dense_0_b = nullptr;
  ggml_tensor *conv_0_w = nullptr, *conv_0_b = nullptr;
  ggml_tensor *conv_1_w = nullptr, *conv_1_b = nullptr;
  ggml_tensor *dense_1_w = nullptr, *dense_1_b = nullptr;
};

// The 16 tensors of one layer; none has a bias.
struct MedAsrBlockWeights {
  ggml_tensor *norm_ff1 = nullptr, *ff1_up = nullptr, *ff1_down = nullptr;
  ggml_tensor *norm_attn = nullptr, *attn_q = nullptr, *attn_k = nullptr, *attn_v = nullptr, *attn_o = nullptr;
  ggml_tensor *norm_conv = nullptr, *conv_pointwise1 = nullptr, *conv_depthwise = nullptr,
              *conv_pointwise2 = nullptr;
  ggml_tensor *norm_ff2 = nullptr, *ff2_up = nullptr, *ff2_down = nullptr;
  ggml_tensor* norm_post = nullptr;
};

// One layer's raw convolution BatchNorm: bound for the fold, never read by a graph.
struct RawBatchNorm {
  ggml_tensor *weight = nullptr, *bias = nullptr, *running_mean = nullptr, *running_var = nullptr;
};

struct MedAsrWeights {
  ggml_tensor *mel_filterbank = nullptr, *window = nullptr;
  MedAsrSubsamplingWeights subsampling;
  std::vector<MedAsrBlockWeights> blocks;
  ggml_tensor *out_norm_weight = nullptr, *ctc_proj_weight = nullptr, *ctc_proj_bias = nullptr;
  // Folded BatchNorm per layer, hidden values each; graph inputs of every run.
  std::vector<std::vector<float>> bn_scale, bn_shift;
};

class MedAsrModel : public orlay_model {
 public:
  MedAsrModel();
  ~MedAsrModel() override;
  const Tokenizer* tokenizer() const override { return &tok; }

  Tokenizer tok;
  MedAsrHparams hparams;
  MedAsrWeights weights;
  WeightStore store;
  std::unique_ptr<MelFrontend> frontend;
};

class MedAsrSession : public orlay_session {
 public:
  ~MedAsrSession() override;
  const MedAsrModel& medasr_model() const { return *static_cast<const MedAsrModel*>(model); }
  std::vector<float> mel;        // frame-major: one utterance, or the padded batch
  std::vector<float> enc_out;    // host copy of "enc.out_norm.out" for the dumps
  std::vector<float> logits;     // "enc.ctc_logits.raw" of the last run
};

extern const ArchDescriptor descriptor;

// ---- model file

orlay_status load_hparams(const gguf_context* ctx, MedAsrHparams& hp);
// What this build can serve beyond the reader's own checks; one error line and 4 otherwise.
orlay_status check_servable(const MedAsrHparams& hp);
orlay_status bind_block(ggml_context* ctx, const MedAsrHparams& hp, int32_t layer, MedAsrBlockWeights& w,
                        RawBatchNorm& bn);
// Sizes `w.blocks` and `raw_bn` to n_layers and binds every tensor.
orlay_status build_weights(ggml_context* ctx, const MedAsrHparams& hp, MedAsrWeights& w,
                           std::vector<RawBatchNorm>& raw_bn);
// Folds each layer's loaded BatchNorm into w.bn_scale / w.bn_shift and empties `raw_bn`.
orlay_status fuse_batch_norm(const MedAsrHparams& hp, std::vector<RawBatchNorm>& raw_bn, MedAsrWeights& w);
void init_caps(orlay_model& model);
// The front end's configuration: the file's sizes, window and filterbank
// (stored bin-major, handed over mel-major); padding, normalisation and
// pre-emphasis always off.
MelFrontendConfig frontend_config(const MedAsrHparams& hp, const std::vector<float>& window,
                                  const std::vector<float>& filterbank_bin_major);
orlay_status load(GgufLoader& loader, const orlay_model_params& params, orlay_model** out);

// ---- frame arithmetic

// One encoder frame in ms: hop · stride^layers · 1000 / rate (factor 4 when
// stride or layers is below 1; 0 when hop or rate is).
int64_t frame_ms(const MedAsrHparams& hp);
// Encoder frames from mel frames through the two unpadded convolutions.
int32_t encoder_frames(const MedAsrHparams& hp, int32_t mel_frames);
// max_pos_emb encoder frames in ms; 0 when a factor is below 1.
int64_t max_audio_ms(const MedAsrHparams& hp);

// ---- encoder graph

struct MedAsrEncoderGraph {
  ggml_tensor* mel_in = nullptr;
  ggml_tensor* positions = nullptr;
  std::vector<ggml_tensor*> bn_scale_in, bn_shift_in;
  ggml_tensor* attn_pad_mask = nullptr;
  ggml_tensor* conv_pad_mask = nullptr;
  ggml_tensor* output = nullptr;
  ggml_cgraph* graph = nullptr;
  ggml_tensor* subsampling_out = nullptr;
  ggml_tensor* sub_dense_0 = nullptr;  // after the first dense layer's ReLU
  ggml_tensor* sub_conv_0 = nullptr;   // after each convolution's ReLU
  ggml_tensor* sub_conv_1 = nullptr;
  ggml_tensor* post_ff1 = nullptr;  // layer 0
  ggml_tensor* post_attn = nullptr;
  ggml_tensor* post_conv = nullptr;
  ggml_tensor* post_ff2 = nullptr;
  std::vector<ggml_tensor*> layer_outputs;
  ggml_tensor* out_norm_out = nullptr;
  ggml_tensor* ctc_logits_raw = nullptr;  // [V, T2, B]
  ggml_tensor* ctc_logits = nullptr;      // [T2, V, B]
  bool flash = false;                     // the attention took the flash path
};

// Where a layer leaves its four stages (layer 0 only).
struct BlockTaps {
  ggml_tensor** post_ff1 = nullptr;
  ggml_tensor** post_attn = nullptr;
  ggml_tensor** post_conv = nullptr;
  ggml_tensor** post_ff2 = nullptr;
};

MedAsrEncoderGraph build_encoder_graph(ggml_context* ctx, const MedAsrWeights& w, const MedAsrHparams& hp,
                                       int32_t n_mel_frames, const char* backend_name, int32_t n_batch,
                                       bool pad_masks);
// mel [num_mels, T, 1, B] -> [D, T2, B]; null when a shape does not fit.
ggml_tensor* subsampling(ggml_context* ctx, ggml_tensor* mel, const MedAsrSubsamplingWeights& w,
                         const MedAsrHparams& hp, ggml_tensor** taps);
ggml_tensor* conformer_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions, const MedAsrBlockWeights& w,
                             ggml_tensor* bn_scale, ggml_tensor* bn_shift, const MedAsrHparams& hp, bool direct_pw,
                             bool use_flash, ggml_tensor* attn_mask, ggml_tensor* conv_mask, const BlockTaps* taps);
ggml_tensor* rope_attention(ggml_context* ctx, ggml_tensor* a, ggml_tensor* positions, const MedAsrBlockWeights& w,
                            int32_t d, int32_t n_heads, float rope_theta, int32_t max_pos_emb, bool use_flash,
                            ggml_tensor* attn_mask);
ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* c, const MedAsrBlockWeights& w, ggml_tensor* bn_scale,
                         ggml_tensor* bn_shift, int32_t d, int32_t conv_kernel, bool direct_pw, ggml_tensor* conv_mask);
// down · SiLU(up · x).
ggml_tensor* ffn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* up, ggml_tensor* down);

// ---- session

orlay_status init_context(orlay_model* model, const orlay_session_params& params, orlay_session** out);
orlay_status run(orlay_session* session, const float* samples, int32_t n_samples, const orlay_run_params& params);
orlay_status run_batch(orlay_session* session, const float* const* samples, const int32_t* n_samples,
                       int32_t n_utterances, const orlay_run_params& params);
// logits [vocab, T] vocab innermost; emitted ids and their frames.
void greedy_ctc(const float* logits, int32_t vocab, int32_t n_frames, int32_t blank_id, std::vector<int32_t>& ids,
                std::vector<int32_t>& frames);
// Greedy CTC of one utterance's logits into the session result.
orlay_status decode_utterance(MedAsrSession& session, const MedAsrModel& model, const float* logits, int32_t t_enc,
                              int32_t vocab);

}  // namespace orlay::medasr
