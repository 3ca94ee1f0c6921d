// A tiny canary_qwen model file: every key, a byte-level BPE tokenizer with
// the chat pieces and an audio placeholder (padded to the decoder's
// vocabulary), seeded encoder weights, and a seeded or structured decoder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testing/causal_lm_fixture.h"
#include "testing/gguf_fixture.h"

namespace orlay_testing {

struct CanaryQwenFixture {
  using Decoder = WalkingDecoder::Kind;

  // Encoder.
  int32_t enc_layers = 2;
  int32_t d_model = 16;
  int32_t enc_heads = 2;
  int32_t d_ff = 24;
  int32_t kernel = 5;
  int32_t channels = 2;
  // Decoder.
  int32_t dec_layers = 2;
  int32_t hidden = 32;
  int32_t intermediate = 48;
  int32_t heads = 4;
  int32_t kv_heads = 2;
  int32_t head_dim = 8;
  int32_t max_positions = 2048;
  int32_t vocab = 300;
  float dec_gain = 1.0f;
  uint64_t seed = 7;
  ggml_type matrix_type = GGML_TYPE_F32;
  ggml_type conv_type = GGML_TYPE_F32;
  Decoder decoder = Decoder::kRandom;
  std::vector<std::string> script = {"cyc1", "cyc2", "cyc3"};
  bool script_loops = false;

  // Edits for broken files.
  std::set<std::string> omit;  // keys, tensors and pieces left out
  std::map<std::string, uint32_t> u32_override;
  std::map<std::string, float> f32_override;
  std::set<std::string> as_i32;  // integer keys written as INT32 (with the override's bits)
  std::map<std::string, ggml_type> type_of;

  std::vector<std::string> pieces() const;
  int32_t id_of(const std::string& piece) const;
  int32_t eos() const { return id_of("<|endoftext|>"); }
  int32_t locator() const { return id_of("<|audio|>"); }
  static std::vector<int32_t> bytes_of(const std::string& text);
  int32_t script_dims() const { return static_cast<int32_t>(script.size()) + 2; }

  void fill(GgufBuilder& b) const;
  bool write(const std::filesystem::path& path) const;
};

}  // namespace orlay_testing
