// A tiny funasr_nano model file: every key, a byte-level BPE tokenizer with
// the chat pieces (padded to the decoder's vocabulary), and seeded or
// structured weights.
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

struct FunAsrNanoFixture {
  using Decoder = WalkingDecoder::Kind;

  // Encoder.
  int32_t enc_blocks = 3;
  int32_t tp_blocks = 2;
  int32_t d_model = 16;
  int32_t enc_heads = 2;
  int32_t d_ff = 24;
  int32_t kernel = 5;
  int32_t num_mels = 8;
  int32_t lfr_m = 7;
  int32_t lfr_n = 6;
  bool use_lfr = true;
  // Adaptor.
  int32_t ad_blocks = 2;
  int32_t pre_ffn = 24;
  int32_t block_ffn = 40;
  int32_t ad_heads = 4;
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
  Decoder decoder = Decoder::kRandom;
  std::vector<std::string> languages;  // general.languages when not empty
  // kScript: the pieces answered one after the other, then the end token, or
  // the first piece again when `script_loops`.
  std::vector<std::string> script = {"cyc1", "cyc2", "cyc3"};
  bool script_loops = false;

  std::set<std::string> omit;
  std::map<std::string, ggml_type> type_of;
  std::map<std::string, uint32_t> u32_override;
  std::map<std::string, float> f32_override;
  std::map<std::string, std::string> str_override;
  std::map<std::string, bool> bool_override;
  std::set<std::string> as_i32;  // integer keys written as INT32
  std::vector<std::string> extra_pieces;  // appended after the chat pieces

  std::vector<std::string> pieces() const;
  int32_t id_of(const std::string& piece) const;
  int32_t eos() const { return id_of("<|endoftext|>"); }
  // Byte-level ids of text: one id per byte.
  static std::vector<int32_t> bytes_of(const std::string& text);

  // Dimensions the script's walk uses: "\n", the pieces, the end token.
  int32_t script_dims() const { return static_cast<int32_t>(script.size()) + 2; }

  void fill(GgufBuilder& b) const;
  bool write(const std::filesystem::path& path) const;
};

}  // namespace orlay_testing
