// The recognition role: its session base, which holds the result of the
// last run (tokens, words, segments, speaker turns), the per-utterance
// results of batched work and the stream state.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "orlay/orlay.h"
#include "session/session_core.h"

namespace orlay {

struct TokenEntry {
  uint32_t id = 0;
  std::string text;
  float p = 0.0f;
  int64_t t0_ms = 0;
  int64_t t1_ms = 0;
  int32_t segment = 0;
  int32_t word = -1;
};

struct WordEntry {
  std::string text;
  int64_t t0_ms = 0;
  int64_t t1_ms = 0;
  int32_t segment = 0;
  int32_t first_token = 0;
  int32_t n_tokens = 0;
};

struct SegmentEntry {
  std::string text;
  int64_t t0_ms = 0;
  int64_t t1_ms = 0;
  int32_t first_word = 0;
  int32_t n_words = 0;
  int32_t first_token = 0;
  int32_t n_tokens = 0;
  int32_t speaker = 0;
};

struct SpeakerTurnEntry {
  int64_t t0_ms = 0;
  int64_t t1_ms = 0;
  int32_t speaker = 0;
};

// One utterance's result of batched work.
struct BatchItemResult {
  std::vector<TokenEntry> tokens;
  std::vector<WordEntry> words;
  std::vector<SegmentEntry> segments;
  std::vector<SpeakerTurnEntry> speaker_turns;
  std::string text;
  std::string raw_text;
  std::string detected_language;
  int32_t timestamps = 0;
  uint8_t has_result = 0;
  int32_t status = ORLAY_OK;
  uint64_t features_us = 0;
  uint64_t encode_us = 0;
  uint64_t decode_us = 0;
};

}  // namespace orlay

// Base of every recognition family's session class.
struct orlay_session : orlay::SessionCore {
  int32_t n_ctx = 0;
  int32_t kv_type = 0;
  // Result of the last run (SessionResult).
  std::vector<orlay::TokenEntry> tokens;
  std::vector<orlay::WordEntry> words;
  std::vector<orlay::SegmentEntry> segments;
  std::vector<orlay::SpeakerTurnEntry> speaker_turns;
  std::string text;
  std::string raw_text;
  std::vector<orlay::BatchItemResult> batch_results;  // per utterance of batched work
  std::string detected_language;
  int32_t timestamps = 0;
  uint8_t has_result = 0;
  uint8_t truncated = 0;  // the decoder stopped without its end token
  uint8_t repeated = 0;   // the repetition guard stopped the decoder

  // Stream state.
  int32_t stream_state = ORLAY_STREAM_IDLE;
  int32_t revision = 0;  // counter of visible changes
  // Leading segments, words and tokens the family declares final.
  int32_t stable_segments = 0;
  int32_t stable_words = 0;
  int32_t stable_tokens = 0;
  int64_t audio_us = 0;    // audio received, written by the family
  int64_t decoded_us = 0;  // audio decoded, written by the family
  int32_t commit_policy = 0;
  int32_t history = 0;
  // Copies of the stream's inputs; the family may point at them for the stream's life.
  std::string stream_language;
  std::string stream_target_language;
  std::string stream_prompt;
  std::vector<std::string> stream_vocabulary;
  std::vector<const char*> stream_vocabulary_ptrs;
  std::string committed;
  std::string tentative;
  uint64_t committed_len = 0;  // leading bytes of `text` counted as committed
  std::deque<std::string> hypotheses;

  // Empties the result and the stream counters and texts; leaves
  // batch_results, truncated, repeated, the stream state and the stream's
  // input copies.
  void reset_result();
  // A copy of the current result with the status and the phase durations.
  orlay::BatchItemResult snapshot_result(orlay_status status) const;
};
