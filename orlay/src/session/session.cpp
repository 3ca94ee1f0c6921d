/*
 * Looks after what a session holds between and during runs: the abort query, the release and
 * re-creation of its compute context, and the clearing and copying of a recognition result.
 * session_drop_compute frees the scheduler together with the context, while
 * session_recreate_compute replaces or empties only the context.
 */
#include "session/session.h"

#include "backend/teardown.h"
#include "core/env.h"
#include "session/session_graph.h"

namespace orlay {

SessionCore::~SessionCore() { release_cpu(); }

bool session_should_abort(SessionCore* session) {
  if (session == nullptr || session->abort_callback == nullptr) return false;
  if (!session->abort_callback(session->abort_user_data)) return false;
  // The flag records that the callback asked to stop; it is not cleared here when a later call
  // returns false.
  session->aborted = 1;
  return true;
}

void session_drop_compute(SessionCore* session) {
  if (session == nullptr) return;
  sched_free_guarded(&session->sched, &session->compute_ctx);
  session->sched_graph_size = 0;
  session_pause_threads(*session);
  // The family's hook runs last, when the scheduler has been freed and the threads paused.
  session->on_release();
}

orlay_status session_recreate_compute(SessionCore* session, size_t megabytes) {
  if (session == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  // The same size again (a pass run once per call) empties the context in
  // place: a new one would be fresh pages, faulted in again on every call.
  const size_t bytes = megabytes * 1024u * 1024u;
  if (session->compute_ctx != nullptr && ggml_get_mem_size(session->compute_ctx) == bytes) {
    ggml_reset(session->compute_ctx);
    return ORLAY_OK;
  }
  if (session->compute_ctx != nullptr) {
    ggml_context* old = session->compute_ctx;
    // The member is cleared before the free, so the session never points at a freed context, even
    // if ggml_init fails below.
    session->compute_ctx = nullptr;
    teardown_guard("ggml_free", [old] { ggml_free(old); });
  }
  ggml_init_params params{};
  params.mem_size = bytes;
  params.mem_buffer = nullptr;
  // The context holds only tensor and graph descriptions, so its size need not cover tensor data.
  params.no_alloc = true;
  session->compute_ctx = ggml_init(params);
  return session->compute_ctx != nullptr ? ORLAY_OK : ORLAY_ERR_OUT_OF_MEMORY;
}

void apply_flash_env(bool& encoder_flash, bool& decoder_flash) {
  if (env_flag("ORLAY_NO_FLASH")) encoder_flash = decoder_flash = false;
  // Read last, so forcing wins when both variables are set; with neither set the caller's values
  // stand.
  if (env_flag("ORLAY_FORCE_FLASH")) encoder_flash = decoder_flash = true;
}

}  // namespace orlay

void orlay_session::reset_result() {
  tokens.clear();
  words.clear();
  segments.clear();
  speaker_turns.clear();
  text.clear();
  raw_text.clear();
  detected_language.clear();
  timestamps = 0;
  has_result = 0;
  revision = 0;
  stable_segments = stable_words = stable_tokens = 0;
  audio_us = decoded_us = 0;
  commit_policy = 0;
  history = 0;
  committed.clear();
  tentative.clear();
  committed_len = 0;
  hypotheses.clear();
}

// Copies the lists and texts, so the session can be reset for the next utterance without touching
// the stored result.
orlay::BatchItemResult orlay_session::snapshot_result(orlay_status status) const {
  orlay::BatchItemResult r;
  r.tokens = tokens;
  r.words = words;
  r.segments = segments;
  r.speaker_turns = speaker_turns;
  r.text = text;
  r.raw_text = raw_text;
  r.detected_language = detected_language;
  r.timestamps = timestamps;
  r.has_result = has_result;
  r.status = status;
  r.features_us = features_us;
  r.encode_us = encode_us;
  r.decode_us = decode_us;
  return r;
}
