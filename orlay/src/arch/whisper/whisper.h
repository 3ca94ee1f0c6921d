// The whisper family: its model object, loaded from a GGUF file, and the
// pieces of the load that the older single-file format shares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frontend/mel_frontend.h"
#include "ggml.h"
#include "gguf.h"
#include "model/arch_descriptor.h"
#include "model/model.h"
#include "model/weight_store.h"
#include "orlay/orlay.h"
#include "tokenizer/tokenizer.h"

namespace orlay {
class GgufLoader;
}

namespace orlay::whisper {

inline constexpr const char* kWho = "whisper";
// A decoding window when the file does not size it: 30 s of 10 ms frames.
inline constexpr int32_t kDefaultWindowSamples = 480000;
// 3000 frames of 10 ms cover the same 30 s as 480000 samples at 16000 per second, so the two
// defaults must change together.
inline constexpr int32_t kDefaultWindowFrames = 3000;

// Settings read from the model file. The initial values stand for a missing entry: -1 for a token
// id, and 0 for a window size that batch_body replaces with its default.
struct WhisperHparams {
  int32_t enc_n_layers = 0;
  int32_t enc_d_model = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_ffn_dim = 0;
  int32_t enc_num_mel_bins = 0;
  int32_t enc_max_source_positions = 0;
  std::string enc_activation;
  int32_t dec_n_layers = 0;
  int32_t dec_d_model = 0;
  int32_t dec_n_heads = 0;
  int32_t dec_ffn_dim = 0;
  // Caps the prompt and the generated tokens together; the batched decoder sizes its
  // self-attention cache within it.
  int32_t dec_max_target_positions = 0;
  // The width of one logits row and the end of the timestamp range.
  int32_t dec_vocab_size = 0;
  std::string dec_activation;
  bool tie_word_embeddings = true;
  bool scale_embedding = false;
  int32_t decoder_start_token_id = -1;
  // The batched run derives its neighbours from this id: the one below is the no-speech token and
  // the one above the first timestamp.
  int32_t no_timestamps_token_id = -1;
  int32_t sot_token_id = -1;
  int32_t transcribe_token_id = -1;
  int32_t translate_token_id = -1;
  // If negative, the batched run looks the token up by its text in the tokenizer. Without it a
  // prompt cannot be placed ahead of the start token.
  int32_t prev_sot_token_id = -1;
  // Closed at every choice in the batched run, whereas begin_suppress_tokens applies just to the
  // first choice of an attempt. Ids outside the vocabulary are passed over.
  std::vector<int32_t> suppress_tokens;
  std::vector<int32_t> begin_suppress_tokens;
  std::string fe_type;
  int32_t fe_num_mels = 0;
  int32_t fe_sample_rate = 0;
  int32_t fe_n_fft = 0;
  int32_t fe_win_length = 0;
  int32_t fe_hop_length = 0;
  std::string fe_window;
  std::string fe_normalize;
  float fe_dither = 0.0f;
  float fe_pre_emphasis = 0.0f;
  float fe_f_min = 0.0f;
  float fe_f_max = 0.0f;
  std::string fe_pad_mode;
  bool fe_center = true;
  std::string fe_mel_norm;
  int32_t fe_chunk_length = 0;
  // Also the limit for batching: a longer utterance is decoded on its own, a shorter one is padded
  // with zeros to this length.
  int32_t fe_n_samples = 0;
  int32_t fe_nb_max_frames = 0;
  bool cap_lang_detect = false;
  bool cap_translate = false;
  bool cap_timestamps = false;
};

// Raw pointers that own nothing; the tensors live in the model's weight store. The key projection
// has a weight but no bias, so there is no attn_k_b.
struct WhisperEncoderBlock {
  ggml_tensor* norm_attn_w = nullptr;
  ggml_tensor* norm_attn_b = nullptr;
  ggml_tensor* attn_q_w = nullptr;
  ggml_tensor* attn_q_b = nullptr;
  ggml_tensor* attn_k_w = nullptr;
  ggml_tensor* attn_v_w = nullptr;
  ggml_tensor* attn_v_b = nullptr;
  ggml_tensor* attn_out_w = nullptr;
  ggml_tensor* attn_out_b = nullptr;
  ggml_tensor* norm_ffn_w = nullptr;
  ggml_tensor* norm_ffn_b = nullptr;
  ggml_tensor* ffn_fc1_w = nullptr;
  ggml_tensor* ffn_fc1_b = nullptr;
  ggml_tensor* ffn_fc2_w = nullptr;
  ggml_tensor* ffn_fc2_b = nullptr;
};

// Three parts in order: self-attention, cross-attention over the encoder output, and the
// feed-forward layers. The batched run computes the cross keys and values once and reuses them at
// each step. Neither key projection has a bias.
struct WhisperDecoderBlock {
  ggml_tensor* norm_self_w = nullptr;
  ggml_tensor* norm_self_b = nullptr;
  ggml_tensor* self_q_w = nullptr;
  ggml_tensor* self_q_b = nullptr;
  ggml_tensor* self_k_w = nullptr;
  ggml_tensor* self_v_w = nullptr;
  ggml_tensor* self_v_b = nullptr;
  ggml_tensor* self_out_w = nullptr;
  ggml_tensor* self_out_b = nullptr;
  ggml_tensor* norm_cross_w = nullptr;
  ggml_tensor* norm_cross_b = nullptr;
  ggml_tensor* cross_q_w = nullptr;
  ggml_tensor* cross_q_b = nullptr;
  ggml_tensor* cross_k_w = nullptr;
  ggml_tensor* cross_v_w = nullptr;
  ggml_tensor* cross_v_b = nullptr;
  ggml_tensor* cross_out_w = nullptr;
  ggml_tensor* cross_out_b = nullptr;
  ggml_tensor* norm_ffn_w = nullptr;
  ggml_tensor* norm_ffn_b = nullptr;
  ggml_tensor* ffn_fc1_w = nullptr;
  ggml_tensor* ffn_fc1_b = nullptr;
  ggml_tensor* ffn_fc2_w = nullptr;
  ggml_tensor* ffn_fc2_b = nullptr;
};

// Named handles to the model's tensors, with one block entry per layer. There is no field for a
// separate output matrix, and tie_word_embeddings defaults to true.
struct WhisperWeights {
  ggml_tensor* mel_filterbank = nullptr;
  ggml_tensor* window = nullptr;
  ggml_tensor* enc_conv0_w = nullptr;
  ggml_tensor* enc_conv0_b = nullptr;
  ggml_tensor* enc_conv1_w = nullptr;
  ggml_tensor* enc_conv1_b = nullptr;
  ggml_tensor* enc_pos_emb = nullptr;
  ggml_tensor* enc_final_norm_w = nullptr;
  ggml_tensor* enc_final_norm_b = nullptr;
  std::vector<WhisperEncoderBlock> enc_blocks;
  ggml_tensor* dec_token_embd = nullptr;
  ggml_tensor* dec_pos_emb = nullptr;
  ggml_tensor* dec_final_norm_w = nullptr;
  ggml_tensor* dec_final_norm_b = nullptr;
  std::vector<WhisperDecoderBlock> dec_blocks;
};

// Owns what a session needs to read: tokenizer, settings, tensor handles and the store behind
// them. A pointer from tokenizer() is valid as long as the model lives.
class WhisperModel : public orlay_model {
 public:
  WhisperModel();
  ~WhisperModel() override;
  const Tokenizer* tokenizer() const override { return &tok; }

  Tokenizer tok;
  WhisperHparams hparams;
  WhisperWeights weights;
  WeightStore store;  // weights context, weights buffer and back ends
  std::vector<std::string> language_codes;
  std::vector<int32_t> language_token_ids;  // same index as language_codes; empty without lang_detect
  // run_batch refuses a model without one. The batched run calls compute on this single object
  // from several threads, so compute must keep tolerating concurrent calls.
  std::optional<MelFrontend> frontend;
};

// Its address identifies the family: run_batch compares it with the session's model before casting
// the session to WhisperSession.
extern const ArchDescriptor descriptor;

orlay_status load(GgufLoader& loader, const orlay_model_params& params, orlay_model** out);
orlay_status load_hparams(const gguf_context* ctx, WhisperHparams& hp);
// The checks after the keys are read, first failure logged.
orlay_status check_hparams(const WhisperHparams& hp);
// The sizes against the engine's ceilings (part of check_hparams).
orlay_status check_sizes(const WhisperHparams& hp);
orlay_status frontend_config(const WhisperHparams& hp, std::vector<float> mel_filterbank, std::vector<float> window,
                             std::optional<MelFrontend>& frontend);
// The tensor catalogue; `w`'s block vectors must already be sized.
std::vector<TensorSpec> tensor_catalogue(const WhisperHparams& hp, WhisperWeights& w);
// Sizes the block vectors and binds every catalogue tensor of `ctx`.
orlay_status build_weights(ggml_context* ctx, const WhisperHparams& hp, WhisperWeights& w);
void init_caps(orlay_model& model);
// Every special id must index the token embedding (it reaches get_rows).
orlay_status check_special_ids(const WhisperModel& model);

orlay_status load_legacy_bin(const char* path, const orlay_model_params& params, orlay_model** out);

}  // namespace orlay::whisper
