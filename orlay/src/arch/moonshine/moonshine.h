// The moonshine family ("moonshine"): an encoder-decoder recogniser whose
// encoder reads raw 16 kHz samples through a three-layer convolution stem and
// whose decoder rotates only part of each attention head. This header holds
// the model file: keys, checks, the tensor catalogue and the load hook. The
// key readers are shared with moonshine_streaming.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"
#include "gguf/gguf_keys.h"
#include "model/arch_descriptor.h"
#include "model/model.h"
#include "model/weight_store.h"
#include "orlay/orlay.h"
#include "tokenizer/tokenizer.h"

namespace orlay {
class GgufLoader;
}

namespace orlay::moonshine {

inline constexpr const char* kWho = "moonshine";

struct MoonshineHparams {
  int32_t enc_n_layers = 0;
  int32_t enc_d_model = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_n_kv_heads = 0;
  int32_t enc_ffn_dim = 0;
  std::string enc_activation;
  int32_t dec_n_layers = 0;
  int32_t dec_d_model = 0;
  int32_t dec_n_heads = 0;
  int32_t dec_n_kv_heads = 0;
  int32_t dec_ffn_dim = 0;
  int32_t max_position_embeddings = 0;
  int32_t vocab_size = 0;
  std::string dec_activation;
  bool tie_word_embeddings = true;
  int32_t bos_token_id = -1;
  int32_t eos_token_id = -1;
  int32_t pad_token_id = -1;
  int32_t decoder_start_token_id = -1;
  float partial_rotary_factor = 0.9f;
  float rope_theta = 10000.0f;
  bool attention_bias = false;
  int32_t pad_head_dim_to_multiple_of = 0;
  std::vector<int32_t> conv_channels;
  std::vector<int32_t> conv_kernel_sizes;
  std::vector<int32_t> conv_strides;
  int32_t groupnorm_num_groups = 1;
  float groupnorm_eps = 1e-5f;
  std::string frontend_type;
  int32_t sample_rate = 0;
  bool cap_lang_detect = false;
  bool cap_translate = false;
  bool cap_timestamps = false;
};

struct MoonshineEncoderLayer {
  ggml_tensor* norm_attn = nullptr;
  ggml_tensor* q = nullptr;
  ggml_tensor* k = nullptr;
  ggml_tensor* v = nullptr;
  ggml_tensor* out = nullptr;
  ggml_tensor* norm_ffn = nullptr;
  ggml_tensor* fc1_w = nullptr;
  ggml_tensor* fc1_b = nullptr;
  ggml_tensor* fc2_w = nullptr;
  ggml_tensor* fc2_b = nullptr;
};

struct MoonshineDecoderLayer {
  ggml_tensor* norm_self = nullptr;
  ggml_tensor* self_q = nullptr;
  ggml_tensor* self_k = nullptr;
  ggml_tensor* self_v = nullptr;
  ggml_tensor* self_out = nullptr;
  ggml_tensor* norm_cross = nullptr;
  ggml_tensor* cross_q = nullptr;
  ggml_tensor* cross_k = nullptr;
  ggml_tensor* cross_v = nullptr;
  ggml_tensor* cross_out = nullptr;
  ggml_tensor* norm_ffn = nullptr;
  ggml_tensor* fc1_w = nullptr;  // [d, 2 ffn]: value rows, then gate rows
  ggml_tensor* fc1_b = nullptr;
  ggml_tensor* fc2_w = nullptr;
  ggml_tensor* fc2_b = nullptr;
};

struct MoonshineWeights {
  ggml_tensor* conv0_w = nullptr;  // [k0, 1, c0], no bias
  ggml_tensor* conv1_w = nullptr;
  ggml_tensor* conv1_b = nullptr;
  ggml_tensor* conv2_w = nullptr;
  ggml_tensor* conv2_b = nullptr;
  ggml_tensor* conv_norm_w = nullptr;
  ggml_tensor* conv_norm_b = nullptr;
  ggml_tensor* enc_final_norm = nullptr;
  std::vector<MoonshineEncoderLayer> enc_layers;
  ggml_tensor* token_embd = nullptr;  // [d, V]; transposed, the output head too
  ggml_tensor* dec_final_norm = nullptr;
  std::vector<MoonshineDecoderLayer> dec_layers;
  ggml_tensor* lm_head = nullptr;  // [d, V] when the head is not tied (moonshine_streaming)
};

class MoonshineModel : public orlay_model {
 public:
  MoonshineModel() = default;
  ~MoonshineModel() override;
  const Tokenizer* tokenizer() const override { return &tok; }

  Tokenizer tok;
  MoonshineHparams hparams;
  MoonshineWeights weights;
  WeightStore store;  // weights context and buffer, and the back ends
};

extern const ArchDescriptor descriptor;

orlay_status load(GgufLoader& loader, const orlay_model_params& params, orlay_model** out);
// Reads every stt.moonshine.* key and the two front-end keys, then checks
// them (check_hparams); 1 for a null context, 4 with one line on a refusal.
orlay_status load_hparams(const gguf_context* ctx, MoonshineHparams& hp);
orlay_status check_hparams(const MoonshineHparams& hp);
// The tensor catalogue of checked hparams; sizes `w`'s layer vectors.
std::vector<TensorSpec> tensor_catalogue(const MoonshineHparams& hp, MoonshineWeights& w);

// Pieces of the load shared with moonshine_streaming. The layers' tensors
// ("enc.blocks.<i>.*": attention `h` wide; "dec.blocks.<i>.*").
void add_encoder_layers(std::vector<TensorSpec>& t, std::vector<MoonshineEncoderLayer>& layers, int64_t d, int64_t h,
                        int64_t ffn);
void add_decoder_layers(std::vector<TensorSpec>& t, std::vector<MoonshineDecoderLayer>& layers, int64_t d, int64_t ffn);
// The encoder's and the decoder's layer counts against the file's tensors.
orlay_status check_layer_counts(const gguf_context* ctx, int32_t enc_n_layers, int32_t dec_n_layers, const char* who);
// Binds the catalogue against the file's tensors, chooses the back ends
// (recorded in `m`) and reads the tensors into the store.
orlay_status load_file_weights(const GgufLoader& loader, const orlay_model_params& params,
                               const std::vector<TensorSpec>& catalogue, const char* who, WeightStore& store,
                               orlay_model& m);

// Readers shared with moonshine_streaming. An optional UINT32 key (absent:
// the default; another type: "<family>: KV <key> has wrong type", 4).
orlay_status read_u32_or(const gguf_context* ctx, const char* key, const char* family, int32_t def, int32_t& out);
// An optional FLOAT32 key, with the same message for another type; a value
// present in the file must be finite and inside `range` (check_float).
orlay_status read_f32_or(const gguf_context* ctx, const char* key, const char* family, float def, float& out,
                         FloatRange range = kAnyFinite);
// A required array of UINT32 or INT32 elements, stored bit for bit.
orlay_status read_u32_array(const gguf_context* ctx, const char* key, const char* family, std::vector<int32_t>& out);

// Encoder frames of the stem over `n_samples` samples (three kernels and
// strides); 0 when the stem cannot make one frame.
int32_t encoder_length(const std::vector<int32_t>& kernels, const std::vector<int32_t>& strides, int32_t n_samples);

}  // namespace orlay::moonshine
