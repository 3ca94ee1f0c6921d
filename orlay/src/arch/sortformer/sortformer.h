// The sortformer speaker diarizer: a FastConformer encoder (parakeet's
// hyper-parameter record and the shared conformer blocks), a projection, a
// post-norm transformer and a sigmoid speaker head, run chunk by chunk behind
// a FIFO and a compressed speaker cache. It loads from a file of its own or
// embedded in a parakeet file under a tensor-name prefix.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "arch/parakeet/parakeet.h"
#include "conformer/conformer.h"
#include "frontend/mel_frontend.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "model/arch_descriptor.h"
#include "model/diarize_ops.h"
#include "model/model.h"
#include "model/weight_store.h"
#include "orlay/orlay.h"

namespace orlay {
class GgufLoader;
}

namespace orlay::sortformer {

inline constexpr const char* kWho = "sortformer";
// The diarize extension record's tag, the bytes "SFDR".
inline constexpr uint32_t kSfdrTag = 0x52444653u;
// Feature bit of a parakeet model that carries a diarizer.
inline constexpr uint64_t kFeatureEmbeddedDiarizer = 1ull << 6;

struct Hparams {
  int32_t max_speakers = 4;
  int32_t frame_hop = 0;
  int32_t enc_n_layers = 0;
  int32_t enc_d_model = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_d_ff = 0;
  int32_t enc_conv_kernel = 0;
  int32_t subsampling_factor = 0;
  int32_t subsampling_channels = 0;
  int32_t feat_in = 0;
  int32_t pos_emb_max_len = 0;
  std::string conv_norm_type;
  int32_t tf_n_layers = 0;
  int32_t tf_d_model = 0;
  int32_t tf_n_heads = 0;
  int32_t tf_d_ff = 0;
  std::string tf_activation;
  bool tf_pre_ln = false;
  int32_t num_mels = 0;
  int32_t sample_rate = 0;
  int32_t n_fft = 0;
  int32_t win_length = 0;
  int32_t hop_length = 0;
  std::string window;
  std::string normalize;
  float dither = 0.0f;
  float pre_emphasis = 0.0f;
  int32_t stream_chunk_len = 0;
  int32_t stream_spkcache_len = 0;
  int32_t stream_fifo_len = 0;
  int32_t stream_update_period = 0;
};

using EncoderWeights = parakeet::ParakeetWeights;  // pre_encode and layers only

struct TransformerBlockWeights {
  ggml_tensor *norm1_w = nullptr, *norm1_b = nullptr;
  ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *k_b = nullptr, *v_w = nullptr, *v_b = nullptr;
  ggml_tensor *out_w = nullptr, *out_b = nullptr;
  ggml_tensor *norm2_w = nullptr, *norm2_b = nullptr;
  ggml_tensor *ff_in_w = nullptr, *ff_in_b = nullptr, *ff_out_w = nullptr, *ff_out_b = nullptr;
};

struct HeadWeights {
  ggml_tensor *proj_w = nullptr, *proj_b = nullptr;
  std::vector<TransformerBlockWeights> blocks;
  ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr;
  ggml_tensor *single_w = nullptr, *single_b = nullptr;
  ggml_tensor *spk_w = nullptr, *spk_b = nullptr;
};

struct Diarizer {
  Hparams hparams;
  parakeet::ParakeetHparams encoder_hparams;
  EncoderWeights encoder;
  HeadWeights head;
  std::optional<MelFrontend> frontend;  // the diarizer's own log-mel front end
};

// Reads the keys; 1 for a null context, 4 after one line for a missing or
// mistyped key or an unsupported transformer.
orlay_status load_hparams(const gguf_context* ctx, Hparams& hp);
void fill_encoder_hparams(const Hparams& hp, parakeet::ParakeetHparams& out);
// Binds and checks (type and extents) every tensor; names are prefix + the
// catalogue name. 4 after one line for the first that fails.
orlay_status bind_conformer_tensors(ggml_context* ctx, const parakeet::ParakeetHparams& hp, EncoderWeights& w,
                                    const char* prefix);
orlay_status bind_tensors(ggml_context* ctx, const Hparams& hp, HeadWeights& w, const char* prefix);
// A diarizer whose tensors live in a host file's context (already loaded).
orlay_status load_embedded(const gguf_context* gguf, ggml_context* ctx, const char* prefix, Diarizer& out);
// Folds the BatchNorm of the diarizer's encoder into a context and buffer of
// `store` on its last back end.
orlay_status derive_embedded_tensors(Diarizer& d, WeightStore& store);
// Builds the diarizer's front end from its keys (ceil(n / hop) frames); 4
// after one line when the keys describe none.
orlay_status build_frontend(Diarizer& d);

class SortformerModel : public orlay_model {
 public:
  SortformerModel();
  ~SortformerModel() override;
  Diarizer diarizer;  // with its front end
  WeightStore store;
};

// ---------------------------------------------------------------- streaming

struct StreamConfig {
  int32_t chunk_len = 188;
  int32_t lc = 1;
  int32_t rc = 1;
  int32_t fifo_len = 0;
  int32_t spkcache_len = 188;
  int32_t update_period = 188;
  int32_t silence_slots = 3;
  float silence_threshold = 0.2f;
  float score_floor = 0.25f;
  float recent_boost = 0.05f;
  float strong_boost_fraction = 0.75f;
  float weak_boost_fraction = 1.5f;
  float min_positive_fraction = 0.5f;
  int32_t disabled_index = 99999;
  int32_t first_chunk_mel = 0;
  int32_t chunk_overlap_mel = 0;
  int32_t overlap_drop_frames = 0;
};

struct CacheState {
  std::vector<float> spkcache, spkcache_preds;
  int32_t spkcache_frames = 0;
  bool spkcache_preds_valid = false;
  std::vector<float> fifo, fifo_preds;
  int32_t fifo_frames = 0;
  std::vector<float> silence_mean;
  int64_t silence_count = 0;
  std::vector<float> preds;
  int32_t n_frames = 0;
  int32_t compress_count = 0;
  void reset(int32_t d);
};

// Where the last run's time went, summed over its chunks.
struct StreamTimes {
  int64_t pre_encode_us = 0;
  int64_t infer_us = 0;
  int64_t update_us = 0;  // the FIFO and cache update with its compressions
  int32_t chunks = 0;
};

struct StreamState {
  StreamState() = default;
  StreamState(const StreamState&) = delete;
  StreamState& operator=(const StreamState&) = delete;
  ~StreamState() = default;
  std::vector<float> rel_pos, inv_freq;
  CacheState cache;
  std::vector<float> chunk_mel, chunk_embs, concat, chunk_preds;
  StreamTimes times;
};

// One chunk's window over the mel, in mel frames, and its context in
// encoder frames.
struct ChunkWindow {
  int32_t begin = 0, end = 0;  // the mel columns the pre-encoder sees
  int32_t chunk_end = 0;       // where the next chunk starts
  int32_t lc_frames = 0, rc_frames = 0, drop = 0;
};
ChunkWindow chunk_window(const StreamConfig& c, int32_t f, int32_t n_frames, int32_t start);

// The model's values, then the latency preset (1..3), the environment's
// preset and its overrides (values below 1, or below 0 for lc/rc, ignored).
StreamConfig stream_config(const Hparams& hp, int32_t latency);
// Applies a named preset; false for an unknown name.
bool apply_preset(StreamConfig& c, const char* name);

// What a chunked run computes on: the diarizer, the back ends its weights
// live on (scheduler order), and the session whose compute context,
// scheduler, threads and abort callback the run uses.
struct StreamInputs {
  const Diarizer* diarizer = nullptr;
  const std::vector<ggml_backend_t>* backends = nullptr;
  const char* backend_name = "";
  SessionCore* session = nullptr;
};

// Runs the whole mel (n_mels rows of n_frames values) chunk by chunk from an
// empty cache; the predictions end in state.cache.preds. 1 bad input, 4 no
// graph, 7 allocation, 8 compute, 13 aborted (polled before every chunk).
orlay_status stream_chunk(StreamState& state, const StreamInputs& in, const StreamConfig& c, const float* mel,
                          int32_t n_mels, int32_t n_frames);

// Row r of `count` rows holds position (count-1)/2 - r: sin at 2j, cos at 2j+1.
void rel_pos_table(std::vector<float>& table, std::vector<float>& inv_freq, int32_t count, int32_t d);

struct InferGraph {
  ggml_cgraph* graph = nullptr;
  ggml_tensor* concat_in = nullptr;
  ggml_tensor* pos_in = nullptr;
  ggml_tensor* out = nullptr;
};
InferGraph build_infer_graph(ggml_context* ctx, const Diarizer& d, const char* backend_name, int32_t frames);
// The projection, transformer and head over encoder frames x [d, F]; the
// taps are named "<prefix>.encoder_proj.out", "<prefix>.tf.layer.<i>" and
// "<prefix>.preds".
struct HeadOutputs {
  ggml_tensor* proj = nullptr;
  ggml_tensor* transformer = nullptr;
  ggml_tensor* preds = nullptr;  // [S, F]
};
// `flash`: the transformer's attention through flash attention.
HeadOutputs diarize_head(ggml_context* ctx, const Diarizer& d, ggml_tensor* x, int32_t frames, const char* prefix,
                         bool flash);
ggml_tensor* transformer_layer(ggml_context* ctx, const TransformerBlockWeights& w, ggml_tensor* x, int32_t d_model,
                               int32_t n_heads, int32_t frames, bool flash);

void stream_update(CacheState& s, const StreamConfig& c, int32_t n_spk, int32_t d, const std::vector<float>& chunk_embs,
                   int32_t n_embs, const std::vector<float>& chunk_preds, int32_t n_preds, int32_t lc_frames,
                   int32_t rc_frames);
void compress_spkcache(CacheState& s, const StreamConfig& c, int32_t n_spk, int32_t d);

struct DiarizeResult {
  std::vector<float> probs;  // n_frames x n_speakers, frame-major
  int32_t n_frames = 0;
  int32_t n_speakers = 0;
  double frame_ms = 0.0;
};

// ---------------------------------------------------------------- descriptor

class SortformerSession : public orlay_diarize_session {
 public:
  ~SortformerSession() override;
  std::vector<float> mel;
  StreamState stream;
};

extern const ArchDescriptor descriptor;
extern const DiarizeOps diarize_ops;

orlay_status load(GgufLoader& loader, const orlay_model_params& params, orlay_model** out);
bool ext_supported(const orlay_model* model, int32_t kind, uint32_t tag);
int32_t diarize_max_speakers(const orlay_model* model);
orlay_diarize_session* diarize_session_new(const orlay_model* model, const orlay_session_params* params);
orlay_status diarize_validate_params(const orlay_diarize_params* params);
// A debug pass (dumps on and ORLAY_SORTFORMER_OFFLINE_DUMP set): the whole
// mel through parakeet's encoder graph and the head at once, its taps
// dumped; changes no result.
orlay_status offline_forward(SortformerSession& s, const SortformerModel& m, int32_t n_frames);
orlay_status diarize_run(orlay_diarize_session* session, const float* pcm, int32_t n_samples,
                         const orlay_diarize_params* params, DiarizeResult& out);

}  // namespace orlay::sortformer
