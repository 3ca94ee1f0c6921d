// The cohere family ("cohere_asr"): a conformer encoder over 128-bin log-mel
// features subsampled by 8, a projection to the decoder width, and a
// transformer decoder with self- and cross-attention that decodes greedily
// from a fixed ten-token prompt. The KV cache record, the step graphs and the
// compute-context helper are the shared ones (encdec/).
#pragma once

#include <array>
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

namespace orlay::cohere {

inline constexpr const char* kWho = "cohere";
inline constexpr int32_t kPromptLength = 10;
inline constexpr int32_t kDefaultKvLength = 1024;
inline constexpr int32_t kMinGenerationBudget = 512;
// The only geometry the encoder graph is built for.
using encdec::kNumMels;
using encdec::kSubsamplingFactor;

struct CohereHparams {
  int32_t enc_n_layers = 0;
  int32_t enc_d_model = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_d_ff = 0;
  int32_t conv_kernel = 0;
  int32_t subsampling_factor = 0;
  int32_t subsampling_channels = 0;
  int32_t pos_emb_max_len = 0;
  bool use_bias = true;
  int32_t dec_n_layers = 0;
  int32_t hidden_size = 0;
  int32_t dec_n_heads = 0;
  int32_t inner_size = 0;
  int32_t max_seq_len = 0;
  std::string activation;
  int32_t vocab_size = 0;
  int32_t decoder_start_token_id = 0;
  int32_t bos_id = -1;
  int32_t eos_id = -1;
  bool log_softmax = true;
  bool tied_weights = true;
  std::string frontend_type;
  int32_t num_mels = 0;
  int32_t sample_rate = 0;
  int32_t n_fft = 0;
  int32_t win_length = 0;
  int32_t hop_length = 0;
  std::string window;
  std::string normalize;
  float dither = 0.0f;
  float pre_emphasis = 0.0f;
  float f_min = 0.0f;
  float f_max = 0.0f;
  std::string pad_mode = "reflect";
};

struct CohereWeights {
  conformer::PreEncodeWeights pre;
  std::vector<conformer::ConformerLayerWeights> enc_layers;
  ggml_tensor* enc_dec_proj_w = nullptr;
  ggml_tensor* enc_dec_proj_b = nullptr;
  ggml_tensor* token_embd = nullptr;  // [hidden, vocabulary]; also the output head
  ggml_tensor* pos_enc = nullptr;     // [hidden, max_seq_len]
  ggml_tensor* embed_norm_w = nullptr;
  ggml_tensor* embed_norm_b = nullptr;
  std::vector<encdec::DecoderLayerWeights> dec_layers;
  ggml_tensor* final_norm_w = nullptr;
  ggml_tensor* final_norm_b = nullptr;
  ggml_tensor* head_bias = nullptr;
};

class CohereModel : public encdec::EncDecModel {
 public:
  CohereHparams hparams;
  CohereWeights weights;
};

extern const ArchDescriptor descriptor;

// Model file.
orlay_status load_hparams(const gguf_context* ctx, CohereHparams& hp);
// The checks after every key is read; the first failure is logged.
orlay_status check_hparams(const CohereHparams& hp);
// The catalogue of every tensor but the token embedding, for a vocabulary of
// `n_vocab`; `w`'s layer vectors must already be sized.
std::vector<TensorSpec> tensor_catalogue(const CohereHparams& hp, int64_t n_vocab, CohereWeights& w);
// Sizes the layer vectors, binds the token embedding (any type ggml can both
// gather and multiply; its second extent is the vocabulary) and then the
// catalogue.
orlay_status build_weights(ggml_context* ctx, const CohereHparams& hp, CohereWeights& w);
orlay_status load(GgufLoader& loader, const orlay_model_params& params, orlay_model** out);

// Load-time weight transformations.
orlay_status fuse_batch_norm(CohereModel& model);
orlay_status fuse_q_bias(CohereModel& model);
orlay_status promote_conv_pw(CohereModel& model);

// The ten prompt pieces for a language ("en" when null).
std::vector<std::string> prompt_pieces(const char* language);

}  // namespace orlay::cohere
