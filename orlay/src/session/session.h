// Session base classes: the state in which a model runs, and its result.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "orlay/orlay.h"

namespace orlay {

// Base of every session kind (recognition, language identification, VAD,
// diarization).
class SessionCore {
 public:
  SessionCore() = default;
  SessionCore(const SessionCore&) = delete;
  SessionCore& operator=(const SessionCore&) = delete;
  // Frees the scheduler and the compute context (teardown-guarded).
  virtual ~SessionCore();
  // Called after the core dropped `sched` and `compute_ctx`.
  virtual void on_release() {}

  orlay_model* model = nullptr;  // not owned
  int32_t n_threads = 0;         // 0: automatic
  uint64_t features_us = 0;
  uint64_t encode_us = 0;
  uint64_t decode_us = 0;
  orlay_abort_callback abort_callback = nullptr;
  void* abort_user_data = nullptr;
  uint8_t aborted = 0;
  ggml_backend_sched_t sched = nullptr;
  ggml_context* compute_ctx = nullptr;
};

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

// Calls the abort callback; a true answer sets `aborted`.
bool session_should_abort(SessionCore* session);
// Frees `sched` and `compute_ctx` (guarded) and calls on_release.
void session_drop_compute(SessionCore* session);

}  // namespace orlay

// Base of every recognition family's session class.
struct orlay_session : orlay::SessionCore {
  int32_t n_ctx = 0;
  int32_t kv_type = 0;
  std::vector<orlay::TokenEntry> tokens;
  std::vector<orlay::WordEntry> words;
  std::vector<orlay::SegmentEntry> segments;
  std::vector<orlay::SpeakerTurnEntry> speaker_turns;
  std::string text;
  std::string raw_text;
  std::vector<orlay::BatchItemResult> batch_results;
  std::string detected_language;
  int32_t timestamps = 0;
  uint8_t has_result = 0;
  uint8_t truncated = 0;
  uint8_t repeated = 0;
  int32_t stream_state = ORLAY_STREAM_IDLE;
};

// Base of the language-identification family's session class.
struct orlay_langid_session : orlay::SessionCore {
  struct Entry {
    int32_t label = 0;
    float prob = 0.0f;
    float logit = 0.0f;
  };
  std::vector<Entry> results;
  float allowed_mass = 0.0f;
};
