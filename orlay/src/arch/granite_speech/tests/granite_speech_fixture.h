// A tiny granite_speech model file: every key, a byte-level BPE tokenizer with
// the role pieces (padded to the decoder's vocabulary), seeded weights, and a
// scripted decoder whose answer is chosen by the test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testing/gguf_fixture.h"

namespace orlay_testing {

struct GraniteSpeechFixture {
  std::string variant;  // empty: no stt.variant key
  // Encoder.
  int32_t enc_layers = 2;
  int32_t enc_hidden = 16;
  int32_t enc_heads = 2;
  int32_t enc_head_dim = 8;
  int32_t num_mels = 8;
  int32_t ctc_classes = 5;
  int32_t ff_mult = 2;
  int32_t conv_kernel = 3;
  int32_t conv_expansion = 2;
  int32_t max_pos_emb = 6;
  int32_t context_size = 4;
  std::vector<int32_t> cat_hidden_layers = {1};
  // Projector.
  int32_t prj_layers = 2;
  int32_t prj_hidden = 12;
  int32_t prj_intermediate = 24;
  int32_t prj_heads = 2;
  int32_t window = 6;
  int32_t downsample = 2;
  // Decoder.
  int32_t dec_layers = 2;
  int32_t dec_hidden = 32;
  int32_t dec_intermediate = 48;
  int32_t dec_heads = 4;
  int32_t dec_kv_heads = 2;
  int32_t dec_head_dim = 8;
  int32_t max_positions = 4096;
  int32_t vocab = 300;
  bool tied = false;
  float embedding_multiplier = 2.0f;
  float logits_scaling = 0.5f;
  float attention_multiplier = 0.25f;
  float residual_multiplier = 0.5f;
  ggml_type matrix_type = GGML_TYPE_F32;
  uint64_t seed = 7;
  bool role_pieces = true;               // "<|start_of_role|>" and "<|end_of_role|>" in the vocabulary
  std::string tokenizer_model = "gpt2";  // "unigram": a vocabulary the engine cannot encode with

  // A scripted answer: the decoder layers are zero and the output rows chain
  // `start` -> answer[0] -> ... -> the end token (or back to answer[loop_to]
  // when loop_to >= 0). Empty script: seeded random layers.
  bool scripted = false;
  std::string answer;
  int32_t start = -1;  // the last prompt token; -1: "<|end_of_role|>"
  int32_t loop_to = -1;
  std::vector<int32_t> answer_ids;  // in place of `answer` when not empty

  std::map<std::string, bool> capabilities;  // stt.capability.* keys written
  std::set<std::string> omit;                // keys or tensors left out
  std::map<std::string, uint32_t> u32_override;
  std::map<std::string, float> f32_override;
  std::map<std::string, std::string> str_override;
  std::map<std::string, std::vector<int32_t>> array_override;
  std::map<std::string, ggml_type> type_of;

  std::vector<std::string> pieces() const;
  int32_t id_of(const std::string& piece) const;
  int32_t eos() const { return id_of("<|end_of_text|>"); }
  int32_t input_dim() const { return 2 * num_mels; }
  int32_t encoder_width() const { return enc_hidden * (1 + static_cast<int32_t>(cat_hidden_layers.size())); }

  void fill(GgufBuilder& b) const;
  bool write(const std::filesystem::path& path) const;
};

// A clip of n samples: a few tones and a little noise from the seed.
std::vector<float> granite_speech_audio(int32_t n, uint32_t seed);

}  // namespace orlay_testing
