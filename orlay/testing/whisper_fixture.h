// One description of a tiny whisper model (hyper-parameters, seeded weights
// per tensor, the real byte-level vocabulary) and its GGUF file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testing/gguf_fixture.h"

namespace orlay_testing {

// BPE merges ("left right") recovered from rank-ordered byte-mapped pieces:
// each piece below `n_ranks` is rebuilt from its bytes by lower-ranked merges.
std::vector<std::string> merges_from_ranks(const std::vector<std::string>& pieces, int32_t n_ranks);

// The shared data folder: QL_SHARED_DATA_DIR in the environment, else the
// built-in path.
std::filesystem::path shared_data_dir();

struct WhisperFixture {
  int32_t n_vocab = 51865;  // 51864 English-only, 51865 or 51866 multilingual
  int32_t d_model = 8;
  int32_t n_heads = 2;
  int32_t ffn_dim = 32;  // 4 x d_model, as the older format derives it
  int32_t enc_layers = 1;
  int32_t dec_layers = 1;
  int32_t n_mels = 80;
  int32_t n_audio_ctx = 4;
  int32_t n_text_ctx = 8;
  int32_t n_fft = 400;
  int32_t hop = 160;
  uint64_t seed = 7;
  // Values of every tensor of two or more extents (matrices, kernels, tables)
  // times this; 1: uniform in [-1, 1].
  float matrix_scale = 1.0f;
  std::vector<float> mel_filters;              // n_mels x 201; empty: made-up values
  std::set<std::string> omit;                  // tensors left out of the file
  std::map<std::string, ggml_type> type_of;    // tensors stored in another type (F32 otherwise)
  // Older format only: the type code written for a tensor (any value; the
  // payload is the values in that type, zeros where ggml cannot make them).
  std::map<std::string, int32_t> legacy_type_code;
  // Older format only: edits the rank-ordered token list before it is written.
  std::function<void(std::vector<std::string>&)> legacy_vocab_edit;

  bool multilingual() const { return n_vocab >= 51865; }
  int32_t language_count() const { return n_vocab - 51765 - (multilingual() ? 1 : 0); }
  // Special ids of the vocabulary.
  int32_t eot() const { return multilingual() ? 50257 : 50256; }
  int32_t sot() const { return eot() + 1; }
  int32_t translate() const { return multilingual() ? n_vocab - 1507 : 50357; }
  int32_t transcribe() const { return multilingual() ? n_vocab - 1506 : 50358; }
  int32_t prev_sot() const { return multilingual() ? n_vocab - 1504 : 50360; }
  int32_t no_speech() const { return multilingual() ? n_vocab - 1503 : 50361; }
  int32_t no_timestamps() const { return multilingual() ? n_vocab - 1502 : 50362; }

  // The token texts at their ids: the rank file's tokens byte-mapped, then the
  // special tokens; ids without a text get a unique placeholder. Empty when
  // the rank file cannot be read.
  std::vector<std::string> gguf_pieces() const;
  // The tokenizer keys: the pieces, the merges derived from the ranks and the
  // end-of-text id.
  void add_tokenizer(GgufBuilder& b) const;
  // Every key and tensor of a loadable GGUF file.
  void fill(GgufBuilder& b) const;
  // The same model in the older single-file format: the rank file's token
  // bytes, the tensors of `b` (filled by fill) under the format's names.
  // `extra` names one more F32 tensor of 4 values written at the end.
  std::vector<uint8_t> legacy_bytes(const GgufBuilder& b, const std::string& extra = "") const;
};

}  // namespace orlay_testing
