// A small cohere model file for the tests: every key and tensor, a
// SentencePiece vocabulary with the prompt pieces, and either seeded random
// weights or a scripted successor-chain decoder whose output does not depend
// on the audio (attention outputs zeroed, the feed-forward layer mapping each
// scripted token's embedding onto its successor's).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "encdec/tests/encoder_fixture.h"
#include "testing/gguf_fixture.h"

namespace cohere_test {

using encdec_test::test_audio;

struct CohereFixture {
  // Encoder.
  int32_t enc_layers = 2;
  int32_t d_model = 32;
  int32_t enc_heads = 4;
  int32_t d_ff = 64;
  int32_t conv_kernel = 5;
  int32_t channels = 4;
  int32_t pos_emb_max_len = 5000;
  // Decoder.
  int32_t dec_layers = 2;
  int32_t hidden = 64;
  int32_t dec_heads = 4;
  int32_t inner = 64;
  int32_t max_seq_len = 128;
  std::string activation = "relu";
  int32_t extra_rows = 0;  // embedding rows beyond the vocabulary
  uint64_t seed = 11;
  ggml_type matrix_type = GGML_TYPE_F32;
  ggml_type conv_type = GGML_TYPE_F32;  // pointwise and depthwise kernels

  // Scripted decoder: token id -> successor id (ids from id_of). Empty:
  // random decoder weights.
  std::map<int32_t, int32_t> chain;

  // Edits for broken files.
  std::set<std::string> omit;  // keys and tensors left out
  using Tensor = encdec_test::TensorEdit;
  std::map<std::string, Tensor> tensor_override;                         // another type or shape
  std::map<std::string, orlay_testing::TensorValues> values_override;  // other values

  std::vector<std::string> pieces() const;
  int32_t id_of(const std::string& piece) const;
  int32_t eos() const { return id_of("<|endoftext|>"); }
  int32_t vocab() const { return static_cast<int32_t>(pieces().size()) + extra_rows; }
  // The ten prompt ids of a language.
  std::vector<int32_t> prompt(const std::string& language = "en") const;

  void fill(orlay_testing::GgufBuilder& b) const;
  bool write(const std::filesystem::path& path) const;
};

// A chain from the prompt's last token through `words` to the end token.
std::map<int32_t, int32_t> chain_through(const CohereFixture& fx, const std::vector<std::string>& words,
                                         bool end = true);

}  // namespace cohere_test
