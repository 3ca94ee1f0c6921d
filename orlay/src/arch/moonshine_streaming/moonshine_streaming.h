// The moonshine_streaming family: a streaming encoder-decoder recogniser. The
// encoder reads fixed windows of raw 16 kHz samples (per-frame CMVN, asinh
// compression, a linear embedding and two causal stride-2 convolutions) and
// attends over per-layer sliding windows; an adapter adds learned absolute
// positions (and may project to the decoder width); the decoder is
// moonshine's, with its own output head.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "arch/moonshine/moonshine.h"
#include "arch/moonshine/moonshine_graph.h"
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

namespace orlay::moonshine_streaming {

inline constexpr const char* kWho = "moonshine_streaming";

struct MoonshineStreamingHparams {
  int32_t enc_n_layers = 0;
  int32_t enc_d_model = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_n_kv_heads = 0;
  int32_t enc_head_dim = 0;
  int32_t enc_ffn_dim = 0;
  std::string enc_activation;
  float frame_ms = 0.0f;
  int32_t frame_len = 0;
  std::vector<int32_t> sliding_windows;  // (left, right) per encoder layer
  int32_t dec_n_layers = 0;
  int32_t dec_d_model = 0;
  int32_t dec_n_heads = 0;
  int32_t dec_n_kv_heads = 0;
  int32_t dec_head_dim = 0;
  int32_t dec_ffn_dim = 0;
  int32_t max_position_embeddings = 0;
  int32_t vocab_size = 0;
  std::string dec_activation;
  bool tie_word_embeddings = false;
  int32_t bos_token_id = -1;
  int32_t eos_token_id = -1;
  int32_t pad_token_id = -1;
  int32_t decoder_start_token_id = -1;
  float partial_rotary_factor = 0.8f;
  float rope_theta = 10000.0f;
  bool attention_bias = false;
  int32_t pad_head_dim_to_multiple_of = 0;
  std::string frontend_type;
  int32_t sample_rate = 0;
  float cmvn_eps = 1e-6f;
  int32_t encoder_hidden_size = 0;
  bool adapter_has_proj = false;
  bool cap_lang_detect = false;
  bool cap_translate = false;
  bool cap_timestamps = false;
  bool cap_streaming = true;

  int32_t left(size_t layer) const { return sliding_windows[2 * layer]; }
  int32_t right(size_t layer) const { return sliding_windows[2 * layer + 1]; }
};

// The encoder layer has moonshine's tensors (its attention heads may be
// narrower than d_model).
using MoonshineStreamingEncoderLayer = moonshine::MoonshineEncoderLayer;

struct MoonshineStreamingWeights {
  ggml_tensor* comp_log_k = nullptr;
  ggml_tensor* embed_linear = nullptr;
  ggml_tensor* conv1_w = nullptr;
  ggml_tensor* conv1_b = nullptr;
  ggml_tensor* conv2_w = nullptr;
  ggml_tensor* conv2_b = nullptr;
  ggml_tensor* enc_final_norm = nullptr;
  std::vector<MoonshineStreamingEncoderLayer> enc_layers;
  ggml_tensor* adapter_pos_emb = nullptr;
  ggml_tensor* adapter_proj = nullptr;  // only with adapter_has_proj
  // The decoder in moonshine's record (token_embd, dec_final_norm,
  // dec_layers and the separate lm_head), so its graphs serve it as is.
  moonshine::MoonshineWeights decoder;
};

class MoonshineStreamingModel : public orlay_model {
 public:
  MoonshineStreamingModel() = default;
  ~MoonshineStreamingModel() override;
  const Tokenizer* tokenizer() const override { return &tok; }

  Tokenizer tok;
  MoonshineStreamingHparams hparams;
  MoonshineStreamingWeights weights;
  moonshine::MoonshineHparams decoder_hparams;  // the decoder's view of hparams
  WeightStore store;
};

extern const ArchDescriptor descriptor;

orlay_status load(GgufLoader& loader, const orlay_model_params& params, orlay_model** out);
orlay_status load_hparams(const gguf_context* ctx, MoonshineStreamingHparams& hp);
orlay_status check_hparams(const MoonshineStreamingHparams& hp);
moonshine::MoonshineHparams decoder_view(const MoonshineStreamingHparams& hp);

// Encoder frames of n samples: F = n / frame_len input frames, then two
// halvings rounded up; 0 when F < 1.
int32_t encoder_frames(int32_t n_samples, int32_t frame_len);
// Longest audio the adapter can place: max_position_embeddings encoder
// frames of 4 frame_len samples, in ms (never above max_pos x 250).
int64_t max_audio_ms(const MoonshineStreamingHparams& hp);
// The generation budget for n encoder frames: S x 13 / 32000 + 24 with S the
// samples they cover, at most max_position_embeddings.
int32_t token_budget(const MoonshineStreamingHparams& hp, int32_t n_frames);
// Fills a T x T mask: 0 where query t may see key s (0 <= t - s < left or
// 0 < s - t < right), -inf elsewhere.
void fill_window_mask(int32_t T, int32_t left, int32_t right, float* out);

// ---- graphs ----

struct EncoderGraph {
  ggml_cgraph* graph = nullptr;
  ggml_tensor* audio_in = nullptr;
  // One mask per distinct (left, right) window; layer i uses mask_of[i].
  std::vector<ggml_tensor*> masks;
  std::vector<std::pair<int32_t, int32_t>> mask_windows;
  std::vector<size_t> mask_of;
  ggml_tensor* cmvn = nullptr;
  ggml_tensor* comp = nullptr;
  ggml_tensor* linear = nullptr;
  ggml_tensor* conv1 = nullptr;
  ggml_tensor* conv2 = nullptr;
  std::vector<ggml_tensor*> block_out;
  ggml_tensor* output = nullptr;
  int32_t T = 0;
};

struct AdapterGraph {
  ggml_cgraph* graph = nullptr;
  ggml_tensor* frames = nullptr;
  ggml_tensor* pos_ids = nullptr;
  ggml_tensor* pos_emb = nullptr;
  ggml_tensor* output = nullptr;
};

struct ProjGraph {
  ggml_cgraph* graph = nullptr;
  ggml_tensor* input = nullptr;
  std::vector<ggml_tensor*> k, v;
};

struct CommitGraph {
  ggml_cgraph* graph = nullptr;
  std::vector<ggml_tensor*> k, v;
};

bool dump_layer_selected(int32_t layer, int32_t n_layers);
EncoderGraph build_encoder_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                 const MoonshineStreamingHparams& hp, int32_t n_samples, bool flash);
AdapterGraph build_adapter_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                 const MoonshineStreamingHparams& hp, int32_t T);
ProjGraph build_cross_kv_proj_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                    const MoonshineStreamingHparams& hp, int32_t n_frames);
CommitGraph build_cross_kv_commit_graph(ggml_context* ctx, const MoonshineStreamingHparams& hp,
                                        const encdec::KvCache& kv, int32_t T);

// ---- session ----

class MoonshineStreamingSession : public orlay_session {
 public:
  MoonshineStreamingSession() = default;
  ~MoonshineStreamingSession() override;
  const MoonshineStreamingModel& ms_model() const { return *static_cast<const MoonshineStreamingModel*>(model); }

  encdec::KvCache kv;
  bool flash_enc = true;
  bool flash_dec = true;
  std::vector<float> pcm;
  int64_t pcm_start = 0;
  std::vector<std::vector<float>> cross_k_host, cross_v_host;
  int32_t frames_encoded = 0;
  int32_t frames_decoded = 0;
  std::deque<std::vector<int32_t>> hyp_history;
  int32_t left_ctx_frames = 0;
  int32_t right_ctx_frames = 0;
  int32_t margin_frames = 4;
  int32_t samples_per_frame = 0;
  int32_t step_frames = 1;
  int64_t received_samples = 0;
};

// The stream extension record (tag "MSST").
struct orlay_moonshine_streaming_stream_ext {
  uint64_t struct_size;
  uint32_t tag;
  uint32_t reserved0;
  int32_t step_ms;  // -1: 240 ms
  uint32_t reserved1;
};
inline constexpr uint32_t kStreamTag = 0x5453534Du;  // "MSST"

orlay_status init_context(orlay_model* model, const orlay_session_params& params, orlay_session** out);
bool ext_supported(const orlay_model* model, int32_t kind, uint32_t tag);
orlay_status stream_validate(orlay_session* session, const orlay_run_params& run, const orlay_stream_params& sp);
orlay_status stream_begin(orlay_session* session, const orlay_run_params& run, const orlay_stream_params& sp);
orlay_status stream_feed(orlay_session* session, const float* samples, int32_t n, orlay_feed_result* result);
orlay_status stream_finalize(orlay_session* session, orlay_feed_result* result);
void stream_reset(orlay_session* session);
orlay_status run(orlay_session* session, const float* samples, int32_t n, const orlay_run_params& params);
orlay_status run_batch(orlay_session* session, const float* const* samples, const int32_t* n_samples, int32_t n,
                       const orlay_run_params& params);

// One encoder pass over n samples (a multiple of frame_len): frames x
// enc d_model values.
orlay_status encode_window(MoonshineStreamingSession& s, const float* samples, int32_t n, bool dump,
                           std::vector<float>& frames, int32_t& T);
// The adapter over `count` frames at stream positions first .. first+count-1.
orlay_status run_adapter(MoonshineStreamingSession& s, const float* frames, int32_t count, int32_t first, bool dump,
                         std::vector<float>& out);
// The batched road: recordings encoded one by one, decoded together in one
// step graph per position, each under its own budget.
orlay_status run_batch_decoded_together(MoonshineStreamingSession& s, const float* const* samples,
                                        const int32_t* n_samples, int32_t n);
// One decoding pass over the frames_encoded committed frames.
orlay_status stream_step(MoonshineStreamingSession& s, bool final, bool quiet);
// Leading tokens every one of the last h hypotheses shares (h from the
// session's history setting, 3 when 0); records `ids`.
int32_t agreed_token_count(MoonshineStreamingSession& s, const std::vector<int32_t>& ids);

}  // namespace orlay::moonshine_streaming
