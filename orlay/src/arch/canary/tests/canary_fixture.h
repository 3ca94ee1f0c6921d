// A small canary model file for the tests: every key and tensor, a
// SentencePiece vocabulary with the special pieces and two language
// sub-vocabularies (en, de), and either seeded random weights or a scripted
// decoder whose output does not depend on the audio: attention outputs
// zeroed, the first feed-forward layer firing one unit per scripted rule
// (token, optionally at one position) that moves the residual onto the
// rule's successor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "encdec/tests/encoder_fixture.h"
#include "testing/gguf_fixture.h"

namespace canary_test {

struct CanaryFixture {
  // Encoder.
  int32_t enc_layers = 2;
  int32_t enc_d_model = 32;
  int32_t enc_heads = 4;
  int32_t enc_d_ff = 64;
  int32_t conv_kernel = 5;
  int32_t channels = 4;
  int32_t pos_emb_max_len = 5000;
  bool proj = true;  // enc.proj to the decoder width
  // Decoder.
  int32_t dec_layers = 2;
  int32_t dec_d_model = 64;
  int32_t dec_heads = 4;
  int32_t dec_d_ff = 64;
  int32_t max_position = 128;
  std::string activation = "relu";
  std::string prompt_format = "canary2";
  bool single_sp = false;
  int32_t extra_pieces = 0;  // ordinary pieces after the languages' (a larger vocabulary)
  uint64_t seed = 21;
  ggml_type matrix_type = GGML_TYPE_F32;
  ggml_type conv_type = GGML_TYPE_F32;

  // Scripted decoder rules: (token, position or -1 for any) -> successor.
  struct Rule {
    int32_t from;
    int32_t position;
    int32_t to;
  };
  std::vector<Rule> rules;  // empty: random decoder weights

  // Edits for broken files.
  std::set<std::string> omit;  // keys and tensors left out
  using Tensor = encdec_test::TensorEdit;
  std::map<std::string, Tensor> tensor_override;
  std::map<std::string, orlay_testing::TensorValues> values_override;

  std::vector<std::string> pieces() const;
  int32_t id_of(const std::string& piece) const;
  int32_t eos() const { return id_of("<|endoftext|>"); }
  int32_t vocab() const { return static_cast<int32_t>(pieces().size()); }
  // The sub-vocabulary ranges [first, last) of the two languages.
  int32_t range_first(const std::string& lang) const;
  int32_t range_last(const std::string& lang) const;

  void fill(orlay_testing::GgufBuilder& b) const;
  bool write(const std::filesystem::path& path) const;
};

// Rules from `from` (any position) through `words` to the end token.
std::vector<CanaryFixture::Rule> chain_from(const CanaryFixture& fx, const std::string& from,
                                            const std::vector<std::string>& words, bool end = true);

using encdec_test::test_audio;

}  // namespace canary_test
