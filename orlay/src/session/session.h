// Session base classes: the state in which a model runs, and its result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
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

  // The session's own CPU back end and its thread pool, kept across runs
  // (session_graph.h); the scheduler's graph size.
  ggml_backend_t cpu_backend = nullptr;
  ggml_threadpool_t threadpool = nullptr;
  int32_t pool_threads = 0;
  size_t sched_graph_size = 0;

  // Frees the scheduler, the compute context, the CPU back end and the pool.
  void release_cpu() noexcept;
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
// Replaces `compute_ctx` with a new graph-metadata context of `megabytes` MiB
// (no tensor data); ORLAY_ERR_OUT_OF_MEMORY when ggml cannot create it.
orlay_status session_recreate_compute(SessionCore* session, size_t megabytes);
// ORLAY_NO_FLASH clears both flags, then ORLAY_FORCE_FLASH sets both.
void apply_flash_env(bool& encoder_flash, bool& decoder_flash);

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

// Base of the language-identification family's session class.
struct orlay_langid_session : orlay::SessionCore {
  struct Entry {
    int32_t label = 0;
    float prob = 0.0f;
    float logit = 0.0f;
  };
  std::vector<Entry> results;  // in result order
  float allowed_mass = 0.0f;
};
