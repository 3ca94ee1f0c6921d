// A tiny voxtral_realtime model file: every key, a byte-level tokenizer whose
// first 64 ids are control tokens (bos 1, eos 2, streaming pad 32), and
// seeded weights.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testing/gguf_fixture.h"

namespace orlay_testing {

struct VrtFixture {
  // Encoder.
  int32_t enc_layers = 2;
  int32_t d_model = 16;
  int32_t enc_heads = 2;
  int32_t enc_head_dim = 8;
  int32_t enc_ffn = 32;
  int32_t mel_bins = 16;
  int32_t enc_window = 24;
  int32_t downsample = 4;
  // Decoder.
  int32_t dec_layers = 2;
  int32_t hidden = 32;
  int32_t intermediate = 64;
  int32_t heads = 4;
  int32_t kv_heads = 2;
  int32_t head_dim = 8;
  int32_t ada_hidden = 8;
  int32_t dec_window = 128;
  int32_t max_positions = 4096;
  int32_t controls = 64;  // leading control ids; the byte pieces follow
  bool byte_pieces = true;  // without them the vocabulary is the control ids alone
  int32_t extra_pieces = 0;  // tokenizer pieces beyond the decoder's vocabulary
  int32_t default_delay = 6;
  float dec_gain = 4.0f;
  uint64_t seed = 7;
  ggml_type matrix_type = GGML_TYPE_F32;

  std::set<std::string> omit;
  std::map<std::string, ggml_type> type_of;
  std::map<std::string, uint32_t> u32_override;
  std::map<std::string, float> f32_override;
  std::map<std::string, std::string> str_override;
  std::map<std::string, bool> bool_override;
  std::set<std::string> as_i32;  // integer keys written as INT32

  int32_t vocab() const { return controls + (byte_pieces ? 256 : 0); }
  std::vector<std::string> pieces() const;
  static constexpr int32_t kBos = 1;
  static constexpr int32_t kEos = 2;

  void fill(GgufBuilder& b) const;
  bool write(const std::filesystem::path& path) const;
};

// Speech-like test audio: a few tones with an envelope, plus noise.
std::vector<float> vrt_audio(int32_t n, uint32_t seed);

}  // namespace orlay_testing
