// The gigaam family: a conformer encoder with rotary attention over its own
// log-mel front end, then a CTC head or an RNN-T head (LSTM predictor and
// joint), both decoded greedily on the host. Encoder frames are 40 ms.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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

namespace orlay::gigaam {

inline constexpr const char* kWho = "gigaam";
inline constexpr int32_t kHeadRnnt = 0;
inline constexpr int32_t kHeadCtc = 1;
inline constexpr int32_t kFrameMs = 40;
inline constexpr int32_t kMaxAudioMs = 25000;
inline constexpr int32_t kMaxSymbolsPerFrame = 10;

struct GigaamHparams {
  int32_t head_kind = 0;
  int32_t n_layers = 0, d_model = 0, n_heads = 0, d_ff = 0, conv_kernel = 0, subsampling_factor = 0,
          subs_kernel_size = 0, pos_emb_max_len = 0, feat_in = 0;
  std::string self_attention_model;
  std::string conv_norm_type;
  int32_t pred_hidden = 0, pred_n_layers = 0, pred_vocab = 0, joint_hidden = 0, joint_num_classes = 0;
  std::string joint_activation;
  int32_t head_feat_in = 0, head_num_classes = 0;
  std::string frontend_type;
  int32_t num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
  std::string window, normalize;
  float dither = 0.0f, pre_emphasis = 0.0f, f_min = 0.0f, f_max = 0.0f;
  bool center = false;
  std::string mel_norm;
  float log_clamp_min = 1e-9f, log_clamp_max = 1e9f;
};

// One conformer layer, 34 tensors in this order.
struct GigaamLayerWeights {
  ggml_tensor *norm_ff1_w = nullptr, *norm_ff1_b = nullptr;
  ggml_tensor *ff1_w1 = nullptr, *ff1_b1 = nullptr, *ff1_w2 = nullptr, *ff1_b2 = nullptr;
  ggml_tensor *norm_conv_w = nullptr, *norm_conv_b = nullptr;
  ggml_tensor *pw1_w = nullptr, *pw1_b = nullptr, *dw_w = nullptr, *dw_b = nullptr;
  ggml_tensor *conv_ln_w = nullptr, *conv_ln_b = nullptr, *pw2_w = nullptr, *pw2_b = nullptr;
  ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
  ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *k_b = nullptr, *v_w = nullptr, *v_b = nullptr,
              *out_w = nullptr, *out_b = nullptr;
  ggml_tensor *norm_ff2_w = nullptr, *norm_ff2_b = nullptr;
  ggml_tensor *ff2_w1 = nullptr, *ff2_b1 = nullptr, *ff2_w2 = nullptr, *ff2_b2 = nullptr;
  ggml_tensor *norm_out_w = nullptr, *norm_out_b = nullptr;
};

struct GigaamLstmWeights {
  ggml_tensor *wx = nullptr, *wh = nullptr, *bias = nullptr;
};

struct GigaamWeights {
  ggml_tensor *mel_filterbank = nullptr, *window = nullptr;
  ggml_tensor *subsample_conv0_weight = nullptr, *subsample_conv0_bias = nullptr;
  ggml_tensor *subsample_conv2_weight = nullptr, *subsample_conv2_bias = nullptr;
  std::vector<GigaamLayerWeights> layers;
  ggml_tensor* pred_embed = nullptr;
  std::vector<GigaamLstmWeights> pred_lstm;
  ggml_tensor *joint_enc_weight = nullptr, *joint_enc_bias = nullptr, *joint_pred_weight = nullptr,
              *joint_pred_bias = nullptr, *joint_out_weight = nullptr, *joint_out_bias = nullptr;
  ggml_tensor *ctc_weight = nullptr, *ctc_bias = nullptr;
};

struct GigaamMelConfig {
  int32_t n_bins = 0, n_mels = 0, n_fft = 0, win_length = 0, hop_length = 0;
  std::vector<float> window;
  std::vector<float> mel_filterbank;  // band m: n_bins values from m · n_bins
};

// F32 host copies of the head, rows in the tensors' memory order.
struct GigaamHostDecoder {
  std::vector<float> embed;
  std::vector<std::vector<float>> wx, wh, bias;
  std::vector<float> joint_enc_weight, joint_enc_bias, joint_pred_weight, joint_pred_bias, joint_out_weight,
      joint_out_bias;
  std::vector<float> ctc_weight, ctc_bias;
};

class GigaamModel : public orlay_model {
 public:
  GigaamModel();
  ~GigaamModel() override;
  const Tokenizer* tokenizer() const override { return &tok; }

  Tokenizer tok;
  GigaamHparams hparams;
  GigaamWeights weights;
  WeightStore store;
  GigaamMelConfig mel;
  GigaamHostDecoder decoder;
};

class GigaamSession : public orlay_session {
 public:
  ~GigaamSession() override;
  void on_release() override { enc_out = nullptr; }
  ggml_tensor* enc_out = nullptr;  // "enc.out" of the last run, valid until the compute context goes
  std::vector<float> mel;
  std::vector<float> encoded;
  const GigaamModel& gigaam_model() const { return *static_cast<const GigaamModel*>(model); }
};

extern const ArchDescriptor descriptor;

// Model file.
orlay_status load_hparams(const gguf_context* ctx, GigaamHparams& hp);
// What the fixed paths of this build can serve; one error line and 4 otherwise.
orlay_status check_servable(const GigaamHparams& hp);
orlay_status bind_layer(ggml_context* ctx, const GigaamHparams& hp, int32_t layer, GigaamLayerWeights& w);
orlay_status build_weights(ggml_context* ctx, const GigaamHparams& hp, GigaamWeights& w);
void init_caps_timestamped(orlay_model& model);
orlay_status load(GgufLoader& loader, const orlay_model_params& params, orlay_model** out);

// Front end.
void init_mel_config(GigaamMelConfig& cfg, const GigaamHparams& hp, const std::vector<float>& window,
                     const std::vector<float>& filterbank);
// Real input of n values (then n of scratch) -> n complex values as (re, im)
// pairs (then 3n of scratch).
void fft(float* in, int32_t n, float* out);
int32_t compute_mel(const GigaamMelConfig& cfg, const float* samples, int32_t n_samples, std::vector<float>& out,
                    int32_t& n_frames, int32_t n_threads);
// The worker count compute_mel uses for n_frames frames.
int32_t mel_workers(int32_t n_threads, int32_t n_frames);

// Encoder graph.
struct GigaamEncoderGraph {
  ggml_tensor* mel_in = nullptr;
  ggml_tensor* output = nullptr;
  ggml_tensor* attn_pad_mask = nullptr;
  ggml_tensor* conv_pad_mask = nullptr;
  ggml_tensor* mask_s1 = nullptr;
  ggml_tensor* mask_s2 = nullptr;
  ggml_tensor* subsample_out = nullptr;
  ggml_tensor* positions = nullptr;
  ggml_tensor* block0_out = nullptr;
  ggml_tensor* mid_out = nullptr;
  ggml_tensor* last_out = nullptr;
  ggml_tensor* encoded = nullptr;
  int32_t mid_layer = -1;
  int32_t last_layer = -1;
  std::vector<ggml_tensor*> layer_outputs;
  ggml_tensor* block0_after_attn = nullptr;
  ggml_tensor* block0_after_conv = nullptr;
  ggml_cgraph* graph = nullptr;
};

GigaamEncoderGraph build_encoder_graph(ggml_context* ctx, const GigaamWeights& w, const GigaamHparams& hp,
                                       int32_t n_mel_frames, const char* backend_name, int32_t n_batch,
                                       bool pad_masks);
ggml_tensor* rope_attention(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions, const GigaamLayerWeights& w,
                            int32_t d_model, int32_t n_heads, bool use_flash, ggml_tensor* pad_mask);
// Frames after the two stride-2 stages.
inline int32_t subsampled_frames(int32_t n) { return ((n - 1) / 2) / 2 + 1; }

// Host decoders.
void tensor_to_host_f32(const ggml_tensor* t, std::vector<float>& out);
// Fills the host copies and checks every size against the hyper-parameters.
orlay_status load_decoder(const GigaamWeights& w, const GigaamHparams& hp, GigaamHostDecoder& d);
void lstm_step(const float* x, const float* h, const float* c, const float* wx, const float* wh, const float* bias,
               int32_t hidden, float* h_out, float* c_out, float* gates);
int32_t decode_ctc(const GigaamHostDecoder& d, const GigaamHparams& hp, const float* enc, int32_t n_frames,
                   std::vector<int32_t>& tokens, std::vector<int32_t>& frames);
// `predictor_steps`, when given, counts the LSTM steps taken.
int32_t decode_rnnt(const GigaamHostDecoder& d, const GigaamHparams& hp, const float* enc, int32_t n_frames,
                    int32_t max_symbols, std::vector<int32_t>& tokens, std::vector<int32_t>& frames,
                    int32_t* predictor_steps = nullptr);

// Session.
orlay_status init_context(orlay_model* model, const orlay_session_params& params, orlay_session** out);
orlay_status run(orlay_session* session, const float* samples, int32_t n_samples, const orlay_run_params& params);
orlay_status run_batch(orlay_session* session, const float* const* samples, const int32_t* n_samples, int32_t n,
                       const orlay_run_params& params);
orlay_status decode_encoder_output(GigaamSession& session, const GigaamModel& model, const float* enc,
                                   int32_t n_frames, int32_t d, int32_t index);

}  // namespace orlay::gigaam
