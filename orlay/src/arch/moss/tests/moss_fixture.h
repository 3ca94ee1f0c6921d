// A tiny moss model file: every key, a byte-level BPE tokenizer with the chat
// pieces and the audio placeholder (padded to the decoder's vocabulary), the
// prompt arrays built from it, and seeded or structured weights.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testing/gguf_fixture.h"

namespace orlay_testing {

struct MossFixture {
  // Encoder.
  int32_t enc_layers = 1;
  int32_t d_model = 16;
  int32_t enc_heads = 2;
  int32_t enc_ffn = 32;
  int32_t mel_bins = 16;
  int32_t max_source = 100;
  int32_t merge = 4;
  int32_t chunk_samples = 25600;  // 1.6 s: 160 mel frames, 80 encoder frames, 20 tokens
  // Decoder.
  int32_t dec_layers = 2;
  int32_t hidden = 32;
  int32_t intermediate = 64;
  int32_t heads = 4;
  int32_t kv_heads = 2;
  int32_t head_dim = 8;
  int32_t max_positions = 8192;
  int32_t vocab = 300;
  float rms_eps = 1e-6f;
  float dec_gain = 1.0f;  // scales the decoder layers' matrices (larger: less echo of the last token)
  uint64_t seed = 5;
  ggml_type matrix_type = GGML_TYPE_F32;
  std::string instruction = "Transcribe";

  // Structured decoders: zero layers and unit-length random embeddings echo
  // the last token; with eos_first the last prompt token's row points at the
  // end token's.
  bool zero_layers = false;
  bool eos_first = false;

  std::set<std::string> omit;
  std::map<std::string, ggml_type> type_of;
  std::map<std::string, uint32_t> u32_override;
  std::map<std::string, std::string> str_override;
  std::map<std::string, bool> bool_override;
  std::map<std::string, float> f32_override;
  std::map<std::string, std::vector<int32_t>> array_override;
  std::set<std::string> as_i32;  // integer keys written as INT32

  int32_t id_of(const std::string& piece) const;
  std::vector<std::string> pieces() const;
  int32_t eos() const { return id_of("<|endoftext|>"); }
  int32_t audio_id() const { return id_of("<|audio|>"); }
  // Byte-level ids of plain ASCII text.
  static std::vector<int32_t> bytes_of(const std::string& text);
  std::vector<int32_t> prefix() const;
  std::vector<int32_t> head() const;
  std::vector<int32_t> tail() const;
  std::vector<int32_t> suffix() const;  // head + bytes(instruction) + tail
  std::vector<int32_t> digits() const;

  void fill(GgufBuilder& b) const;
  bool write(const std::filesystem::path& path) const;
};

}  // namespace orlay_testing
