// A tiny granite_speech_nar model file: every key, a byte-level BPE tokenizer
// whose first ids are the letters, and seeded weights whose BPE head leans
// away from its blank so that clips give a draft.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testing/gguf_fixture.h"

namespace orlay_testing {

struct GraniteNarFixture {
  std::string variant;  // empty: no stt.variant key
  bool write_variant = false;  // write stt.variant even when empty
  // Encoder.
  int32_t enc_layers = 4;
  int32_t enc_hidden = 16;
  int32_t enc_heads = 2;
  int32_t enc_head_dim = 8;
  int32_t num_mels = 8;
  int32_t ctc_classes = 6;
  int32_t bpe_classes = 20;  // 0: no BPE head
  int32_t pool_window = 2;
  int32_t blank = 0;
  int32_t ff_mult = 2;
  int32_t conv_kernel = 3;
  int32_t conv_expansion = 2;
  int32_t max_pos_emb = 6;
  int32_t context_size = 4;
  std::vector<int32_t> layer_indices = {2, -1};  // empty: no key
  // Projector.
  int32_t prj_layers = 2;
  int32_t prj_hidden = 12;
  int32_t mlp_ratio = 2;
  int32_t prj_heads = 2;
  int32_t block = 6;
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
  float embedding_multiplier = 2.0f;
  float logits_scaling = 0.5f;
  float attention_multiplier = 0.25f;
  float residual_multiplier = 0.5f;
  ggml_type matrix_type = GGML_TYPE_F32;
  uint64_t seed = 11;

  std::set<std::string> omit;  // keys or tensors left out
  std::map<std::string, uint32_t> u32_override;
  std::map<std::string, float> f32_override;

  std::vector<std::string> pieces() const;
  int32_t eos() const;
  int32_t input_dim() const { return 2 * num_mels; }
  int32_t captures() const { return layer_indices.empty() ? 1 : static_cast<int32_t>(layer_indices.size()); }

  void fill(GgufBuilder& b) const;
  bool write(const std::filesystem::path& path) const;
};

// A clip of n samples: tones and a little noise from the seed.
std::vector<float> granite_nar_audio(int32_t n, uint32_t seed);

}  // namespace orlay_testing
