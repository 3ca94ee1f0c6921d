// A tiny qwen3_asr model file: every key, a byte-level BPE tokenizer with the
// chat pieces, "<asr_text>" and the audio ids (padded to the decoder's
// vocabulary), and seeded or structured weights.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testing/gguf_fixture.h"

namespace orlay_testing {

struct QwenFixture {
  // Encoder.
  int32_t enc_layers = 1;
  int32_t d_model = 16;
  int32_t enc_heads = 2;
  int32_t enc_ffn = 32;
  int32_t mel_bins = 16;
  int32_t stem_channels = 4;
  int32_t n_window = 50;
  // Decoder.
  int32_t dec_layers = 2;
  int32_t hidden = 32;
  int32_t intermediate = 64;
  int32_t heads = 4;
  int32_t kv_heads = 2;
  int32_t head_dim = 8;
  int32_t max_positions = 65536;
  int32_t vocab = 320;
  float rms_eps = 1e-6f;  // the decoder's RMSNorm epsilon
  uint64_t seed = 3;
  ggml_type matrix_type = GGML_TYPE_F32;

  // Structured decoders: every layer's weights zero and unit-length random
  // token embeddings, so the head echoes the last token; with eos_echo the
  // newline's row points at the end token's (twice as long).
  bool zero_layers = false;
  bool eos_echo = false;

  std::set<std::string> omit;                    // keys and tensors left out
  std::map<std::string, ggml_type> type_of;      // tensors of another type
  std::map<std::string, uint32_t> u32_override;  // integer keys set to another value
  std::map<std::string, float> f32_override;
  std::map<std::string, std::string> str_override;
  std::map<std::string, bool> bool_override;
  std::set<std::string> as_i32;                  // integer keys written as INT32
  std::vector<std::string> drop_pieces;          // tokenizer pieces renamed away

  // Token ids of the vocabulary.
  int32_t id_of(const std::string& piece) const;
  std::vector<std::string> pieces() const;
  int32_t eos() const { return id_of("<|endoftext|>"); }

  void fill(GgufBuilder& b) const;
  bool write(const std::filesystem::path& path) const;
};

}  // namespace orlay_testing
