// The ecapa-tdnn language identifier: log-mel features through a first
// time-delay convolution, three squeeze-and-excitation Res2Net blocks,
// multi-layer aggregation and attentive statistics pooling into an embedding,
// then a small classifier with one logit per language label.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "frontend/mel_frontend.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "model/arch_descriptor.h"
#include "model/model.h"
#include "model/weight_store.h"
#include "session/session.h"

namespace orlay {
class GgufLoader;
}

namespace orlay::ecapa_tdnn {

inline constexpr const char* kWho = "ecapa_tdnn";
inline constexpr int32_t kRes2Scale = 8;
// Nodes a run's graph may hold; larger kernels are refused at load.
inline constexpr size_t kGraphNodes = 2048;
inline constexpr size_t kComputeContextBytes = size_t{4} << 20;

struct Hparams {
  int32_t sample_rate = 0;
  int32_t n_fft = 0;
  int32_t hop_length = 0;
  int32_t win_length = 0;
  int32_t num_mels = 0;
  std::string window;
  std::string pad_mode;
  float log_clamp_min = 0.0f;
  float top_db = 0.0f;
  std::string normalize;
  int32_t channels[5] = {};
  int32_t kernel_sizes[5] = {};
  int32_t dilations[5] = {};
  int32_t res2net_scale = 0;
  int32_t se_channels = 0;
  int32_t attention_channels = 0;
  float asp_eps = 0.0f;
  int32_t embedding_dim = 0;
  int32_t classifier_hidden = 0;
  float classifier_leaky_slope = 0.0f;
  int32_t n_labels = 0;

  // Reflection pad of stage s, in 64 bits so a file's large numbers cannot wrap.
  int64_t pad(int s) const { return (static_cast<int64_t>(kernel_sizes[s]) - 1) * dilations[s] / 2; }
  // Row length of the stage-0 im2col matrix: F x k[0] rounded up to 32.
  int64_t k0() const { return (static_cast<int64_t>(num_mels) * kernel_sizes[0] + 31) / 32 * 32; }
};

struct ConvBn {
  ggml_tensor* weight = nullptr;
  ggml_tensor* bias = nullptr;
  ggml_tensor* bn_scale = nullptr;
  ggml_tensor* bn_shift = nullptr;
};

struct SeRes2Block {
  ConvBn tdnn1;
  ConvBn res2[kRes2Scale - 1];
  ConvBn tdnn2;
  ggml_tensor* se_c1_weight = nullptr;
  ggml_tensor* se_c1_bias = nullptr;
  ggml_tensor* se_c2_weight = nullptr;
  ggml_tensor* se_c2_bias = nullptr;
};

struct Weights {
  ggml_tensor* mel_filterbank = nullptr;
  ggml_tensor* conv0_weight = nullptr;
  ggml_tensor* conv0_weight_im2col = nullptr;  // derived at load
  ggml_tensor* conv0_bias = nullptr;
  ggml_tensor* bn0_scale = nullptr;
  ggml_tensor* bn0_shift = nullptr;
  SeRes2Block blocks[3];
  ggml_tensor* mfa_w[3] = {};
  ggml_tensor* mfa_bias = nullptr;
  ggml_tensor* mfa_bn_scale = nullptr;
  ggml_tensor* mfa_bn_shift = nullptr;
  ggml_tensor* asp_x_weight = nullptr;
  ggml_tensor* asp_mean_weight = nullptr;
  ggml_tensor* asp_std_weight = nullptr;
  ggml_tensor* asp_bias = nullptr;
  ggml_tensor* asp_bn_scale = nullptr;
  ggml_tensor* asp_bn_shift = nullptr;
  ggml_tensor* attn_weight = nullptr;
  ggml_tensor* attn_bias = nullptr;
  ggml_tensor* fc_weight = nullptr;
  ggml_tensor* fc_bias = nullptr;
  ggml_tensor* cls_l1_weight = nullptr;
  ggml_tensor* cls_l1_bias = nullptr;
  ggml_tensor* cls_out_weight = nullptr;
  ggml_tensor* cls_out_bias = nullptr;
};

struct Model : orlay_model {
  ~Model() override;
  Hparams hparams;
  Weights weights;
  WeightStore store;  // file tensors, the derived weight and the back ends
  LabelTable labels;
  std::unique_ptr<MelFrontend> frontend;
};

struct Session : orlay_langid_session {
  std::vector<float> mel;
  std::vector<float> frames;
  std::vector<float> im2col;
  std::vector<int32_t> reflect[3];
};

extern const LangidOps langid_ops;
extern const ArchDescriptor descriptor;

orlay_status load(GgufLoader& loader, const orlay_model_params& params, orlay_model** out);
orlay_status load_hparams(const gguf_context* ctx, Hparams& hp);
orlay_status require_i32_array(const gguf_context* ctx, const char* key, size_t count, std::vector<int32_t>& out);
orlay_status load_labels(const gguf_context* ctx, LabelTable& table);
// The file's tensor catalogue, in binding order, pointing into `w`.
std::vector<TensorSpec> tensor_catalogue(const Hparams& hp, Weights& w);
orlay_status bind_tensors(ggml_context* ctx, const Hparams& hp, Weights& w);
// Q8_0 tensors of the context become F16 (strides recomputed); the count.
int32_t widen_q8_0(ggml_context* ctx);
orlay_status load_weights(const char* path, const gguf_context* gguf, ggml_context* weights);
orlay_status derive_im2col_weight(Model& model);
// Graph nodes a run needs at most, from the kernel sizes.
size_t graph_nodes_needed(const Hparams& hp);

const LabelTable* langid_labels(const orlay_model* model);
orlay_langid_session* langid_session_new();
orlay_status langid_run(orlay_langid_session* session, const float* samples, int32_t n, std::vector<float>& logits);

// The run's graph inputs, named intermediates and output.
struct GraphTensors {
  ggml_tensor* im2col = nullptr;
  ggml_tensor* reflect[3] = {};
  ggml_tensor* chunk_ids = nullptr;
  ggml_tensor* logits = nullptr;
  ggml_tensor* blk0_out = nullptr;
  ggml_tensor* blk1_tdnn1 = nullptr;
  ggml_tensor* blk1_res2 = nullptr;
  ggml_tensor* blk1_se = nullptr;
  ggml_tensor* blk_out[3] = {};
  ggml_tensor* mfa_out = nullptr;
  ggml_tensor* attn_logits = nullptr;  // only with dumps on
  ggml_tensor* asp_out = nullptr;
  ggml_tensor* emb = nullptr;
  ggml_tensor* cls_hidden = nullptr;
  ggml_cgraph* graph = nullptr;
};

orlay_status forward(Session& session, const Model& model, const float* samples, int32_t n, GraphTensors& tensors);
GraphTensors build_graph(ggml_context* ctx, ggml_cgraph* graph, const Model& model, int32_t T);
ggml_tensor* tdnn_pointwise(ggml_context* ctx, const ConvBn& r, ggml_tensor* x);
// The max over time of x [C, T] as [C, 1]. A few halvings first, each the
// larger of the first and last ceil(n/2) frames (p + relu(q - p); for an odd n
// both hold the middle frame), on contiguous rows; then one max pooling over
// the frames left, whose strided reads are then few.
ggml_tensor* time_max(ggml_context* ctx, ggml_tensor* x);
ggml_tensor* res2net(ggml_context* ctx, const SeRes2Block& block, ggml_tensor* x, ggml_tensor* reflect,
                     ggml_tensor* chunk_ids, int32_t k, int32_t d, int64_t T, int64_t c);
ggml_tensor* build_pooling(ggml_context* ctx, GraphTensors& gt, const Hparams& hp, const Weights& w,
                           ggml_tensor* const y[3], int64_t M);

// Host side of a run.
void im2col_reflect(const Hparams& hp, const std::vector<float>& frames, int32_t T, std::vector<float>& out);
void reflect_index(int32_t T, int32_t P, std::vector<int32_t>& out);

}  // namespace orlay::ecapa_tdnn
