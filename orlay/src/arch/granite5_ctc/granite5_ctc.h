// The granite5_ctc family ("granite_speech5_ctc"): stacked log-mel frames
// with deltas through an input projection, conformer blocks with block-local
// Shaw attention, some of which halve the sequence, one CTC self-conditioning
// step in the middle and a CTC projection decoded greedily on the host.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "conformer/conformer.h"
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

namespace orlay::granite5_ctc {

inline constexpr const char* kWho = "granite5_ctc";
inline constexpr const char* kDefaultVariant = "granite-speech-5.0-470m-turboctc";
inline constexpr float kNormEps = 1e-5f;
// Tensors a block holds in the file.
inline constexpr int64_t kBlockTensors = 32;

struct Granite5CtcHparams {
  std::string variant;
  int32_t n_layers = 0, hidden = 0, n_heads = 0, head_dim = 0, intermediate = 0, input_dim = 0, output_dim = 0,
          conv_kernel_size = 0, conv_expansion = 0, context_size = 0, max_pos_emb = 0, self_cond_layer = 0;
  std::vector<int32_t> subsample_layers;  // sorted, duplicates kept
  int32_t blank_id = 0;
  std::string frontend_type;
  int32_t num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
  std::string window, normalize, pad_mode, mel_norm;
  float dither = 0.0f;
  bool deltas = true;
  int32_t delta_win_length = 0;
  float logmel_floor_db = 0.0f;
  int32_t stack_factor = 0;
};

// One block binds into the shared conformer record, by these slots (the
// attention's fused key-value weight sits in the key slot, its relative-
// position table in the position slot); the fold fills kBnScale / kBnShift.
using Granite5CtcBlockWeights = conformer::ConformerLayerWeights;
inline constexpr int kKvSlot = conformer::ConformerLayerWeights::kKW;

struct Granite5CtcWeights {
  ggml_tensor *input_linear_weight = nullptr, *input_linear_bias = nullptr;
  ggml_tensor *ctc_proj_weight = nullptr, *ctc_proj_bias = nullptr;
  ggml_tensor *ctc_bypass_weight = nullptr, *ctc_bypass_bias = nullptr;
  std::vector<Granite5CtcBlockWeights> blocks;
  ggml_tensor *mel_filterbank = nullptr, *window = nullptr;
};

class Granite5CtcModel : public orlay_model {
 public:
  Granite5CtcModel();
  ~Granite5CtcModel() override;
  const Tokenizer* tokenizer() const override { return &tok; }

  Tokenizer tok;
  Granite5CtcHparams hparams;
  Granite5CtcWeights weights;
  WeightStore store;  // the file's tensors, then the folded BatchNorm pairs
  std::unique_ptr<MelFrontend> frontend;
};

class Granite5CtcSession : public orlay_session {
 public:
  ~Granite5CtcSession() override;
  std::vector<float> features;  // stacked frames: one utterance, or the padded batch
  std::vector<float> logits;    // host copy of "enc.ctc_logits"
  const Granite5CtcModel& granite_model() const { return *static_cast<const Granite5CtcModel*>(model); }
};

extern const ArchDescriptor descriptor;

// Model file.
orlay_status load_hparams(const gguf_context* ctx, Granite5CtcHparams& hp);
// What a usable file needs beyond the key checks: ceilings, positive sizes,
// relative positions inside the table, the blank among the classes.
orlay_status check_servable(const Granite5CtcHparams& hp);
orlay_status build_weights(ggml_context* ctx, const Granite5CtcHparams& hp, Granite5CtcWeights& w);
void init_caps(orlay_model& model);
orlay_status load(GgufLoader& loader, const orlay_model_params& params, orlay_model** out);

// Encoder graph.
struct Granite5CtcStage {
  int32_t n_frames = 0;
  int32_t n_chunks = 0;
  ggml_tensor* pad_mask = nullptr;    // F32 [c, c, n_chunks · B]
  ggml_tensor* zero_pad = nullptr;    // F32 [D, n_chunks · c - n_frames, B] or none
  ggml_tensor* frame_mask = nullptr;  // F32 [1, n_frames, B], ragged batches only
};

struct Granite5CtcEncoderGraph {
  ggml_tensor* mel_in = nullptr;    // F32 [input_dim, T, B]
  ggml_tensor* pos_rows = nullptr;  // I32 [2c - 1]
  std::vector<Granite5CtcStage> stages;
  std::vector<int32_t> stage_of_block;
  ggml_tensor* enc_out = nullptr;     // [D, T_out, B]
  ggml_tensor* ctc_logits = nullptr;  // [V, T_out, B]
  ggml_cgraph* graph = nullptr;
  int32_t n_frames_out = 0;
  int32_t n_batch = 0;
  std::vector<int32_t> final_lengths;
  std::vector<std::pair<std::string, ggml_tensor*>> named;
  bool too_short = false;  // the sequence collapsed at a halving block
};

// Nodes of the encoder graph at most.
inline constexpr size_t kGraphNodes = 16384;

// `lengths`: the utterances' stacked frames, empty for one utterance.
Granite5CtcEncoderGraph build_encoder_graph(ggml_context* ctx, const Granite5CtcWeights& w,
                                            const Granite5CtcHparams& hp, int32_t t_enc,
                                            const std::vector<int32_t>& lengths);
// x [D, n, B] -> [D, (n - 1) / stride + 1, B].
ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const Granite5CtcBlockWeights& w, int32_t kernel,
                         int32_t channels, int32_t stride, ggml_tensor* frame_mask);
// U · ceil(n / c) blocks of c × c: -1e30 at the keys past each utterance's length.
std::vector<float> make_pad_mask(int32_t c, int32_t n_frames, const std::vector<int32_t>& lengths);
// U · n values: 1 below each utterance's length, 0 beyond.
std::vector<float> make_frame_mask(int32_t n_frames, const std::vector<int32_t>& lengths);

// Features and decoding.
struct CtcEmission {
  int32_t id = 0;
  float prob = 0.0f;
  int32_t frame = 0;
};

// Samples -> n_stacked rows of input_dim: for each of the two stacked frames
// its mel values, then (with deltas) their deltas. 0; 1 for no samples or
// less than one hop; the front end's status; 4 for a shape it did not expect.
int32_t stack_frontend(const MelFrontend& fe, const Granite5CtcHparams& hp, const float* samples, int64_t n_samples,
                       int32_t n_threads, std::vector<float>& out, int32_t& n_stacked);
void greedy_ctc(const float* logits, int32_t n_frames, int32_t n_classes, int32_t blank_id,
                std::vector<CtcEmission>& out);
void assemble_result(orlay_session& session, const Tokenizer& tok, const Granite5CtcHparams& hp,
                     const std::vector<CtcEmission>& emissions, int64_t duration_ms);
void collapse_whitespace(std::string& text);

// Session.
orlay_status init_context(orlay_model* model, const orlay_session_params& params, orlay_session** out);
orlay_status run(orlay_session* session, const float* samples, int32_t n_samples, const orlay_run_params& params);
orlay_status run_batch(orlay_session* session, const float* const* samples, const int32_t* n_samples, int32_t n,
                       const orlay_run_params& params);
orlay_status run_single(Granite5CtcSession& session, const Granite5CtcModel& model, const float* samples,
                        int32_t n_samples);
// Builds, fills and computes the encoder over session.features; `g` keeps
// the graph (valid until the session's next compute context).
orlay_status run_encoder(Granite5CtcSession& session, const Granite5CtcModel& model, int32_t t,
                         const std::vector<int32_t>& lengths, Granite5CtcEncoderGraph& g);
void decode_ctc(Granite5CtcSession& session, const Granite5CtcModel& model, const float* logits, int32_t n_frames,
                int32_t n_classes, int64_t duration_ms, int32_t index);

#if QL_TEST_SEAMS
// Fault injection for the tests (test builds only): with this variable set,
// every batched encoder pass fails as out of memory (the single runs are
// untouched).
inline constexpr const char* kFailBatchedEnv = "ORLAY_TEST_GRANITE5_BATCH_OOM";
#endif

}  // namespace orlay::granite5_ctc
