// A whisper model whose decoder follows a scripted successor table: the
// attention and cross-attention outputs are zeroed, so the residual stream is
// the token's embedding row, and the feed-forward layer maps each scripted
// token's row onto its successor's. The text is deterministic and does not
// depend on the audio.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testing/whisper_fixture.h"
#include "tokenizer/tokenizer.h"

namespace whisper_test {

inline constexpr int32_t kFlat = -1;  // successor with all-equal logits

struct ChainFixture {
  orlay_testing::WhisperFixture fx;
  // token -> successor (kFlat: the logits come out flat).
  std::map<int32_t, int32_t> next;
  // Replaces the begin-suppress list when set.
  std::vector<int32_t> begin_suppress;
  bool override_begin_suppress = false;

  explicit ChainFixture(int32_t n_vocab = 51864);
  bool write(const std::filesystem::path& path) const;
};

// The tokenizer of a fixture vocabulary of `n_vocab` ids, through a small
// GGUF file written into `dir`.
bool load_tokenizer(int32_t n_vocab, const std::filesystem::path& dir, orlay::Tokenizer& out);

}  // namespace whisper_test
