// A tiny voxtral model file: every key, a byte-level BPE tokenizer with the
// bos/eos pieces, the four control pieces and the audio placeholder (padded
// to the decoder's vocabulary), and seeded weights. With `successor` the
// decoder layers are zero and the untied head's rows make the next token a
// known function of the last one: [TRANSCRIBE] spells `transcript`, [/INST]
// spells `answer`, each then the end token (or back to its first letter with
// `loop`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testing/gguf_fixture.h"

namespace orlay_testing {

struct VoxtralFixture {
  // Encoder.
  int32_t enc_layers = 1;
  int32_t d_model = 16;
  int32_t enc_heads = 2;
  int32_t enc_ffn = 32;
  int32_t mel_bins = 16;
  int32_t max_source = 48;  // 96 mel frames (0.96 s) per window, 12 audio tokens
  int32_t downsample = 4;
  int32_t hop = 160;
  // Decoder.
  int32_t dec_layers = 2;
  int32_t hidden = 32;
  int32_t intermediate = 64;
  int32_t heads = 4;
  int32_t kv_heads = 2;
  int32_t head_dim = 8;
  int32_t max_positions = 8192;
  int32_t vocab = 300;
  float rms_eps = 1e-5f;
  float dec_gain = 1.0f;  // scales the decoder layers' matrices
  uint64_t seed = 7;
  ggml_type matrix_type = GGML_TYPE_F32;

  bool successor = false;
  std::string transcript = "quick";
  std::string answer = "bond";
  bool loop = false;       // the last letter leads back to the first, never to the end token
  bool eos_first = false;  // [TRANSCRIBE] and [/INST] lead straight to the end token
  bool avoid_eos = false;  // a random head whose end-token row is zero: answers run to their budget

  std::set<std::string> omit;  // keys, tensors, or special pieces (renamed out of the vocabulary)
  std::map<std::string, ggml_type> type_of;
  std::map<std::string, uint32_t> u32_override;
  std::map<std::string, float> f32_override;
  std::map<std::string, std::string> str_override;
  std::map<std::string, bool> bool_override;
  std::set<std::string> as_i32;  // integer keys written as INT32

  std::vector<std::string> pieces() const;
  int32_t id_of(const std::string& piece) const;
  int32_t bos() const { return id_of("<s>"); }
  int32_t eos() const { return id_of("</s>"); }
  int32_t audio_id() const { return id_of("[AUDIO]"); }
  int32_t window_samples() const { return 2 * max_source * hop; }
  int32_t tokens_per_window() const { return max_source / downsample; }
  static std::vector<int32_t> bytes_of(const std::string& text);
  // (token, next token) pairs the successor head is built from.
  std::vector<std::pair<int32_t, int32_t>> links() const;

  void fill(GgufBuilder& b) const;
  bool write(const std::filesystem::path& path) const;
};

}  // namespace orlay_testing
