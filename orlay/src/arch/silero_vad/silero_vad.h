// The silero voice-activity family: a model that scores fixed frames of 16 kHz
// audio with one speech probability each. A batch of frames runs through one
// ggml graph (STFT magnitude, a four-layer convolution encoder turned into
// dense matrices, the LSTM input projection); the LSTM recurrence and the
// speech head run frame by frame on the host.
#pragma once

#include <cstdint>
#include <vector>

#include "backend/devices.h"
#include "core/dense_product.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "model/arch_descriptor.h"
#include "model/model.h"
#include "model/vad_ops.h"
#include "model/weight_store.h"
#include "session/thread_choice.h"

namespace orlay::silero_vad {

inline constexpr const char* kWho = "silero_vad";
inline constexpr int32_t kMaxBatchFrames = 256;  // frames per graph run
inline constexpr int32_t kMinGraphFrames = 4;    // shorter batches share a 4-frame graph,
                                                 // but for single frames (a stream's calls)
inline constexpr int32_t kSingleThreadBelow = 16;
// Ceilings on what a model file's hyper-parameters may make the engine
// allocate (the real model needs under 1/30 of each): values of the dense
// encoder matrices derived at load, and STFT window values per frame.
inline constexpr int64_t kMaxDerivedValues = int64_t{1} << 24;
inline constexpr int64_t kMaxFrameWindowValues = int64_t{1} << 15;

struct Hparams {
  // From the model file.
  int32_t sample_rate = 16000;
  int32_t n_fft = 256;
  int32_t hop_length = 128;
  int32_t frame_samples = 512;
  int32_t context_samples = 64;
  int32_t reflect_pad = 64;
  int32_t encoder_channels[5] = {0, 0, 0, 0, 0};
  int32_t encoder_strides[4] = {0, 0, 0, 0};
  int32_t lstm_hidden = 128;
  // Derived.
  int32_t n_freq = 0;
  int32_t n_freq_padded = 0;  // n_freq rounded up to a multiple of 8
  int32_t window_samples = 0;
  int32_t padded_samples = 0;
  int32_t n_stft = 0;
  int32_t enc_steps[4] = {0, 0, 0, 0};  // T1..T4

  // T(i): T0 = n_stft, then the encoder's steps.
  int32_t steps(int i) const { return i == 0 ? n_stft : enc_steps[i - 1]; }
};

// Tensors bound from the model file, all F32.
struct Weights {
  ggml_tensor* stft_basis = nullptr;
  ggml_tensor* conv_weight[4] = {};
  ggml_tensor* conv_bias[4] = {};
  ggml_tensor* lstm_weight_ih = nullptr;
  ggml_tensor* lstm_weight_hh = nullptr;
  ggml_tensor* lstm_bias_ih = nullptr;
  ggml_tensor* lstm_bias_hh = nullptr;
  ggml_tensor* head_weight = nullptr;
  ggml_tensor* head_bias = nullptr;
};

class Model : public orlay_model {
 public:
  Model() = default;
  ~Model() override;

  Hparams hparams;
  Weights weights;
  // Derived at load.
  ggml_tensor* stft_basis_padded = nullptr;  // [n_fft, 2 Fp]
  ggml_tensor* dense[4] = {};                // each convolution as one matrix over a frame
  ggml_tensor* dense_bias[4] = {};
  ggml_tensor* lstm_bias = nullptr;  // bias_ih + bias_hh
  // Where the matrices of the frame graph's products hold non-zero weights.
  DenseRowSpans stft_spans;
  DenseRowSpans dense_spans[4];
  DenseRowSpans input_spans;  // lstm_weight_ih

  // The file's tensors, the derived ones and the back ends they live on.
  WeightStore store;

  // Host copies for the recurrent kernel.
  std::vector<float> recurrent_weight_t;  // H rows of 4H: lstm_weight_hh transposed
  std::vector<float> head_weight_host;    // H
  float head_bias_host = 0.0f;
};

// One built frame graph: its handles and the frame count it was built for.
struct FrameGraph {
  DenseProducts products;
  ggml_cgraph* graph = nullptr;
  ggml_tensor* windows_in = nullptr;
  ggml_tensor* stft_mag = nullptr;
  ggml_tensor* enc_out[4] = {};
  ggml_tensor* gates_in = nullptr;
  int32_t frames = 0;  // 0: none
};

class Session : public orlay_vad_session {
 public:
  Session() = default;
  ~Session() override;
  // Forgets the built graphs; the next process builds new ones.
  void on_release() override;

  const Model& silero_model() const { return *static_cast<const Model*>(model); }

  std::vector<float> h;
  std::vector<float> c;
  std::vector<float> context;
  std::vector<float> frame_scratch;
  std::vector<float> windows;
  std::vector<float> gates;
  std::vector<float> gate_scratch;

  // Three graphs stay built: the full batch's in the session's own compute
  // context and scheduler, the single frame's (a stream's calls) and the
  // graph of the last other shorter batch (a tail) each in its own, so none
  // is rebuilt per call.
  FrameGraph full;
  FrameGraph tail;
  ggml_context* tail_ctx = nullptr;
  ggml_backend_sched_t tail_sched = nullptr;
  size_t tail_sched_size = 0;
  FrameGraph single;
  ggml_context* single_ctx = nullptr;
  ggml_backend_sched_t single_sched = nullptr;
  size_t single_sched_size = 0;
  int32_t built_frames = 0;  // the frame count of the graph run last; 0: none
  // One thread or n_threads for batches of kSingleThreadBelow frames and more.
  ThreadChoice threads_choice;

  std::vector<float> dump_stft_mag;
  std::vector<float> dump_enc[4];
  std::vector<float> dump_lstm_h;
  std::vector<float> dump_lstm_c;
  std::vector<float> dump_probs;
  int64_t dump_frames = 0;
};

extern const ArchDescriptor descriptor;
extern const VadOps vad_ops;

// The graph frame count of a batch of `batch` frames (1 ..= kMaxBatchFrames).
inline int32_t graph_frames_of(int32_t batch) {
  return batch == 1 ? 1 : (batch < kMinGraphFrames ? kMinGraphFrames : batch);
}

// Loading (GGUF), and the steps the older single-file format shares.
orlay_status load(GgufLoader& loader, const orlay_model_params& params, orlay_model** out);
orlay_status load_hparams(const gguf_context* ctx, Hparams& hp);
// The family's tensor catalogue for these hyper-parameters, filling `weights`.
std::vector<TensorSpec> tensor_catalogue(const Hparams& hp, Weights& weights);
orlay_status bind_tensors(ggml_context* ctx, const Hparams& hp, Weights& weights);
orlay_status alloc_weights(Model& model, const orlay_model_params* params);
orlay_status derive_weights(Model& model);
// The older single-file format ("lmgg", "silero-16k").
orlay_status load_legacy_bin(const char* path, const orlay_model_params& params, orlay_model** out);

// The voice-activity operations.
int32_t vad_frame_samples(const orlay_model* model);
orlay_vad_session* vad_session_new(const orlay_model* model, const orlay_session_params* params);
void vad_reset(orlay_vad_session* session);
orlay_status vad_process(orlay_vad_session* session, const float* pcm, int32_t n_frames, float* probs);

// Frame graph.
// Cuts `frames` frames (with the carried context) into n_stft windows of
// n_fft samples each, written to `windows`; advances context.
void prepare_windows(const Hparams& hp, const float* pcm, int32_t frames, float* windows, std::vector<float>& context,
                     std::vector<float>& frame_scratch);
// Builds (and allocates) the graph of `graph_frames` frames in the slot that
// count uses.
orlay_status build_graph(Session& session, int32_t graph_frames);
// Runs the graph over session.windows and reads the gate inputs of the first
// `frames` frames into session.gates.
orlay_status compute(Session& session, int32_t graph_frames, int32_t frames);
// Appends `count` rows of `row_values` values, `row_stride` floats apart, from
// a computed tensor.
void read_tensor_rows(const ggml_tensor* tensor, int64_t count, int64_t row_values, int64_t row_stride,
                      std::vector<float>& out);

// Recurrent kernel.
void lstm_decoder(Session& session, const float* gates, int32_t frames, float* probs);
float fast_expf(float x);

}  // namespace orlay::silero_vad
