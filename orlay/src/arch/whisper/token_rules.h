// Whisper's token choice and window text: the timestamp rules that mask the
// logits before each choice, the choosers, the compression ratio that judges
// an attempt, the segmenter with the window advance, and the text builders.
// Host vectors only; no state.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "session/session.h"
#include "tokenizer/tokenizer.h"

namespace orlay::whisper {

// Masks `logits` (n_vocab values) with -inf by the timestamp rules, given the
// attempt's tokens so far. Nothing is masked when `enabled` is false.
// `max_initial_index` < 0: no limit on the first timestamp.
void apply_timestamp_rules(std::vector<float>& logits, const std::vector<int32_t>& tokens, bool enabled,
                           int32_t no_timestamps, int32_t ts_begin, int32_t n_vocab, int32_t eot,
                           int32_t max_initial_index);

// floor(seconds / 0.02) in f64; -1 for a negative or non-finite limit.
int32_t max_initial_index(float max_initial_timestamp);

// The first largest logit; `logprob` (optional) receives its log-softmax.
int32_t argmax_logits(const std::vector<float>& logits, float* logprob);

// Samples from softmax(logits / T); T <= 0 is argmax. `scratch` may be NULL.
int32_t sample_token(const std::vector<float>& logits, float temperature, std::mt19937& rng,
                     std::vector<double>* scratch);

// The chosen token's log-probability under the model's own distribution
// (log-softmax of the unscaled logits), so a log-probability threshold means
// the same at every temperature. -inf for an id outside the logits.
float token_logprob(const std::vector<float>& logits, int32_t id, float temperature);

// Raw bytes / zlib-compressed bytes of the ids packed little-endian; 0 for
// an empty list or a failed compression.
float compression_ratio(const std::vector<int32_t>& tokens, int32_t n_vocab);

struct WindowSegments {
  std::vector<SegmentEntry> segments;
  std::vector<std::vector<int32_t>> slices;
  int32_t advance = 0;  // mel frames
};

// Cuts a window's tokens (without eot) into segments at timestamp pairs and
// reports how far the next window starts.
WindowSegments tokens_to_segments(const std::vector<int32_t>& tokens, const Tokenizer& tokenizer,
                                  int64_t window_start_ms, int32_t window_frames, bool timestamps, int32_t ts_begin,
                                  int32_t n_vocab);

// The text tokens of tokens[start, end) decoded and trimmed.
std::string decode_token_range(const std::vector<int32_t>& tokens, int32_t ts_begin, int32_t n_vocab,
                               const Tokenizer& tokenizer, size_t start, size_t end);

// Without leading and trailing space, tab, LF and CR.
std::string trim_text(std::string_view text);

// The raw text: runs below ts_begin decoded, each timestamp as "<|%.2f|>".
std::string timestamp_token_text(const Tokenizer& tokenizer, const std::vector<int32_t>& tokens, int32_t ts_begin);

// Text tokens: ids up to 50256 (as unsigned) that are not timestamps.
bool is_text_token(int32_t id, int32_t ts_begin, int32_t n_vocab);

}  // namespace orlay::whisper
