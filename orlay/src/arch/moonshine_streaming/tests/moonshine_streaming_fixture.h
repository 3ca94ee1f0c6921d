// A small moonshine_streaming model file for the tests: every key and tensor,
// a SentencePiece vocabulary, and seeded random weights or a scripted
// successor chain (attention and feed-forward outputs zero, so the residual
// is the token's embedding row, a one-hot of its successor, and the head
// reads it back).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "arch/moonshine/tests/moonshine_fixture.h"
#include "testing/gguf_fixture.h"

namespace moonshine_streaming_test {

struct Fixture {
  int32_t enc_layers = 2;
  int32_t enc_d = 32;
  int32_t enc_heads = 2;
  int32_t enc_head_dim = 12;
  int32_t enc_ffn = 48;
  int32_t frame_len = 16;
  std::vector<int32_t> windows = {3, 2, 2, 1};
  int32_t dec_layers = 2;
  int32_t dec_d = 48;
  int32_t dec_heads = 4;
  int32_t dec_head_dim = 12;
  int32_t dec_ffn = 40;
  int32_t max_positions = 256;
  bool has_proj = true;
  int32_t pad_head_dim = 0;  // 0: the key is left out
  float partial_rotary_factor = 0.0f;  // 0: the key is left out (the family's 0.8)
  uint64_t seed = 11;
  float log_k = 0.7f;  // the compression gain, e^log_k
  ggml_type matrix_type = GGML_TYPE_F32;  // the random matrices'
  int32_t extra_rows = 0;                 // vocabulary rows beyond the tokenizer's pieces

  // Scripted decoder: the tokens after the start token; after the last one
  // comes `after` (the end token by default, or a token of the chain: a cycle).
  std::vector<std::string> chain;
  std::string after = "</s>";

  // A broken file: tensors left out, or of other shapes.
  std::vector<std::string> drop;
  std::map<std::string, std::vector<int64_t>> shape_override;

  std::vector<std::string> pieces() const;
  int32_t id_of(const std::string& piece) const;
  int32_t vocab() const { return static_cast<int32_t>(pieces().size()) + extra_rows; }
  int32_t start() const { return id_of("<s>"); }
  int32_t eos() const { return id_of("</s>"); }

  void fill(orlay_testing::GgufBuilder& b) const;
  bool write(const std::filesystem::path& path) const;
};

// Deterministic speech-like audio.
using moonshine_test::test_audio;

}  // namespace moonshine_streaming_test
