// A small moonshine model file for the tests: every key and tensor, a
// SentencePiece vocabulary, and either seeded random weights or a scripted
// successor chain. In the chain the attention and feed-forward outputs are
// zero, so the residual stream is the token's embedding row; the rows are
// built so that the tied head's argmax over a row is the token's successor,
// whatever the audio.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "orlay/orlay.h"
#include "testing/gguf_fixture.h"

namespace moonshine_test {

struct Fixture {
  int32_t enc_layers = 2;
  int32_t dec_layers = 2;
  int32_t d_model = 48;
  int32_t enc_heads = 4;
  int32_t dec_heads = 4;
  int32_t enc_ffn = 64;
  int32_t dec_ffn = 40;
  int32_t max_positions = 64;
  std::vector<int32_t> channels = {48, 32, 48};
  std::vector<int32_t> kernels = {7, 5, 3};
  std::vector<int32_t> strides = {4, 3, 2};
  float partial_rotary_factor = 0.9f;
  float rope_theta = 10000.0f;
  int32_t pad_head_dim = 0;  // 0: the key is left out
  uint64_t seed = 7;
  ggml_type matrix_type = GGML_TYPE_F32;
  ggml_type conv_type = GGML_TYPE_F32;

  // Scripted decoder: the tokens after the start token, in order; the last
  // one repeats itself when `loop` is set (else it should be the end token).
  // Empty: random decoder weights.
  std::vector<std::string> chain;
  bool loop = false;

  bool keys_only = false;  // no tensors (a file refused before they are read)
  // Other shapes for some tensors (a broken file).
  std::map<std::string, std::vector<int64_t>> shape_override;

  std::vector<std::string> pieces() const;
  int32_t id_of(const std::string& piece) const;
  int32_t extra_rows = 0;  // vocabulary rows beyond the tokenizer's pieces
  int32_t vocab() const { return static_cast<int32_t>(pieces().size()) + extra_rows; }
  int32_t start() const { return id_of("<s>"); }
  int32_t eos() const { return id_of("</s>"); }

  void fill(orlay_testing::GgufBuilder& b) const;
  bool write(const std::filesystem::path& path) const;
};

// The tokenizer keys of the test vocabulary (SentencePiece pieces).
void put_tokenizer(orlay_testing::GgufBuilder& b);

// Runs `audio` once on a fresh two-thread session over the model file, with
// the debug dumps under the stage "<stage>."; `prepare` sees the model before
// the session opens. A run cut short (output truncated or repeating) is
// ORLAY_OK too.
orlay_status dumped_run(const std::filesystem::path& path, const std::string& stage, const std::vector<float>& audio,
                        int32_t kv_type, const std::function<void(orlay_model*)>& prepare = {});

// Deterministic speech-like audio.
std::vector<float> test_audio(int32_t n, uint32_t seed);

}  // namespace moonshine_test
