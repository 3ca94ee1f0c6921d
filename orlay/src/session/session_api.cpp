// C entry points of recognition sessions, runs and results.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/boundary.h"
#include "core/records.h"
#include "model/arch_descriptor.h"
#include "model/model.h"
#include "model/registry.h"
#include "session/run_checks.h"
#include "session/session.h"
#include "threads/parallel_for.h"

namespace orlay {
namespace {

// Accepts a null session, so the result accessors below can pass their handle straight in and fall
// back to an empty string or 0.
bool has_result(const orlay_session* s) { return s != nullptr && s->has_result != 0; }

// One NaN or infinity is enough to fail the whole buffer; the scan stops at the first one.
bool all_finite(const float* samples, int n) {
  for (int i = 0; i < n; ++i) {
    if (!std::isfinite(samples[i])) return false;
  }
  return true;
}

// Shared body of the four entry getters: the caller names the list through a member pointer, and
// `fill` copies one entry into a zeroed record. An index outside the list, or a session without a
// result, is not an error. With three segments, index 3 or -1 returns ORLAY_OK and passes an
// all-zero record to write_record, so callers should bound their index by the matching count
// function.
template <typename Record, typename Entry, typename Fill>
orlay_status get_entry(const orlay_session* session, int32_t index, Record* out, size_t minimum,
                       const std::vector<Entry> orlay_session::*list, Fill fill) {
  if (out == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  if (record_size(out) < minimum) return ORLAY_ERR_BAD_STRUCT_SIZE;
  Record r;
  // Clears padding as well as members, so no stray stack bytes reach write_record.
  std::memset(static_cast<void*>(&r), 0, sizeof r);
  // has_result comes first because `session` may be null here; the list is read only after it
  // passes.
  if (has_result(session) && index >= 0 && static_cast<size_t>(index) < (session->*list).size()) {
    fill(r, (session->*list)[static_cast<size_t>(index)]);
  }
  write_record(out, r);
  return ORLAY_OK;
}

// orlay_run after the boundary's own checks; sets `reached_family` just before
// the family's run hook is called.
orlay_status run_body(orlay_session* session, const float* samples, int n_samples, const orlay_run_params* params,
                      bool& reached_family) {
  if (session == nullptr || samples == nullptr || n_samples <= 0) return ORLAY_ERR_INVALID_ARGUMENT;
  orlay_run_params p = default_run_params();
  if (const orlay_status s = read_record(params, kRunParamsMin, true, p); s != ORLAY_OK) return s;
  // A session in the middle of a stream refuses a one-shot run, which would otherwise reset the
  // stream state below.
  if (session->stream_state == ORLAY_STREAM_STREAMING) return ORLAY_ERR_INVALID_ARGUMENT;
  const orlay_model* model = session->model;
  const ArchDescriptor* family = model != nullptr ? model->descriptor : nullptr;
  if (p.ext != nullptr && family != nullptr) {
    // The size check must precede the read of the tag, which takes four bytes at offset 8 of the
    // caller's extension.
    if (record_size(p.ext) < kExtHeaderSize) return ORLAY_ERR_BAD_STRUCT_SIZE;
    uint32_t tag = 0;
    std::memcpy(&tag, static_cast<const unsigned char*>(p.ext) + 8, sizeof tag);
    if (!ext_supported(model, kExtKindRun, tag)) return ORLAY_ERR_INVALID_ARGUMENT;
  }
  if (model != nullptr) {
    if (const orlay_status s = check_run_params(session, p); s != ORLAY_OK) return s;
  }
  warn_unsupported_controls(model, p);
  if (model != nullptr && p.task == ORLAY_TASK_TRANSLATE && model->caps.translate == 0) {
    return ORLAY_ERR_UNSUPPORTED_TASK;
  }
  if (const orlay_status s = filter_run_inputs(model, p); s != ORLAY_OK) return s;
  // The prompt check is optional for a family. It is the last step that can refuse a run while the
  // previous result is still intact.
  if (family != nullptr && family->check_prompt != nullptr) {
    if (const orlay_status s = family->check_prompt(session, p); s != ORLAY_OK) return s;
  }
  // From here on the old result is given up. The flag is set before anything is reset, so
  // orlay_run also drops the compute state when the run ends early, including the two
  // ORLAY_ERR_NOT_IMPLEMENTED returns below.
  reached_family = true;
  session->reset_result();
  session->features_us = session->encode_us = session->decode_us = 0;
  session->aborted = 0;
  session->truncated = 0;
  session->repeated = 0;
  session->stream_state = ORLAY_STREAM_IDLE;
  if (model == nullptr) return ORLAY_ERR_NOT_IMPLEMENTED;
  if (family == nullptr || family->run == nullptr) return ORLAY_ERR_NOT_IMPLEMENTED;
  return family->run(session, samples, n_samples, p);
}

}  // namespace
}  // namespace orlay

using namespace orlay;

extern "C" {

// The checks and the family's init_context hook run inside the boundary, and cleanup follows
// outside it, keyed on the final status. `*out` is nulled before any other check, so a non-null
// value seen afterwards can only come from the hook.
orlay_status orlay_session_init(orlay_model* model, const orlay_session_params* params, orlay_session** out) {
  const orlay_status status = run_boundary("orlay_session_init", [&]() -> orlay_status {
    if (out == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    if (model == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
    if ((model->roles & ORLAY_ROLE_ASR) == 0) return ORLAY_ERR_ROLE_NOT_SERVED;
    orlay_session_params p = default_session_params();
    if (const orlay_status s = read_record(params, kSessionParamsMin, true, p); s != ORLAY_OK) return s;
    // An n_threads of 0 passes and means automatic; kv_type must be 0, 1 or 2.
    if (p.n_threads < 0 || p.kv_type < 0 || p.kv_type > 2) return ORLAY_ERR_INVALID_ARGUMENT;
    // n_ctx counts only when struct_size is at least 20. With 16, for example, a negative n_ctx is
    // not rejected but replaced by 0 on the next line.
    if (p.struct_size >= 20 && p.n_ctx < 0) return ORLAY_ERR_INVALID_ARGUMENT;
    if (p.struct_size < 20) p.n_ctx = 0;
    p.n_threads = useful_thread_count(p.n_threads);
    if (model->descriptor == nullptr || model->descriptor->init_context == nullptr) return ORLAY_ERR_NOT_IMPLEMENTED;
    const orlay_status s = model->descriptor->init_context(model, p, out);
    if (s == ORLAY_OK && *out == nullptr) {
      // A family that reports success must hand out its session.
      engine_log(ORLAY_LOG_ERROR, "orlay_session_init: arch '%s' returned no session",
                 model->descriptor->name != nullptr ? model->descriptor->name : "(unknown)");
      return ORLAY_ERR_NOT_IMPLEMENTED;
    }
    // Applied again because the hook fills in the session itself and may have stored a count other
    // than the one passed to it.
    if (s == ORLAY_OK && *out != nullptr) (*out)->n_threads = useful_thread_count((*out)->n_threads);
    return s;
  });
  // A hook may fail after it has already stored a session. That session is freed here, so a caller
  // who gets an error has nothing to release.
  if (status != ORLAY_OK && out != nullptr && *out != nullptr) {
    orlay_session_free(*out);
    *out = nullptr;
  }
  return status;
}

// The void pointer carries no type, so the handle must really be a session built on SessionCore.
// During a graph the CPU back end polls through abort_thunk; once ggml reports the abort,
// SessionGraph::compute sets `aborted` and returns ORLAY_ERR_ABORTED. `user_data` is kept as a
// bare pointer and must stay valid while the callback is installed.
void orlay_set_abort_callback(void* session, orlay_abort_callback callback, void* user_data) {
  if (session == nullptr) return;
  // Both handle kinds derive from SessionCore alone, at offset 0.
  auto* core = static_cast<SessionCore*>(session);
  core->abort_callback = callback;
  core->abort_user_data = user_data;
}

void orlay_session_free(orlay_session* session) {
  if (session == nullptr) return;
  // Deletion goes through the virtual destructor, which frees the scheduler and the compute
  // context.
  run_teardown_boundary("orlay_session_free", [session] { delete session; });
}

orlay_status orlay_run(orlay_session* session, const float* samples, int n_samples, const orlay_run_params* params) {
  // A run refused before the family is reached leaves the previous result.
  if (samples != nullptr && n_samples > 0 && !all_finite(samples, n_samples)) return ORLAY_ERR_INVALID_ARGUMENT;
  // Batch results are cleared before run_body looks at the parameters, so they go even when it
  // then refuses the run. Samples that are not finite return earlier and leave them.
  if (session != nullptr && samples != nullptr && n_samples > 0) session->batch_results.clear();
  bool reached_family = false;
  const orlay_status status =
      run_boundary("orlay_run", [&] { return run_body(session, samples, n_samples, params, reached_family); });
  // Drops the scheduler and compute context whether the run succeeded or failed; the CPU back end
  // and its threads stay for the next run. `session` cannot be null here, since run_body rejects
  // null before it sets the flag.
  if (reached_family) run_teardown_boundary("orlay_run", [session] { session_drop_compute(session); });
  return status;
}

// The returned text belongs to the session: copy it before the next run or before freeing the
// session. Without a result it is an empty string, never null.
const char* orlay_result_text(const orlay_session* s) { return has_result(s) ? s->text.c_str() : ""; }
const char* orlay_result_raw_text(const orlay_session* s) { return has_result(s) ? s->raw_text.c_str() : ""; }
const char* orlay_result_detected_language(const orlay_session* s) {
  return has_result(s) ? s->detected_language.c_str() : "";
}
int orlay_result_timestamps(const orlay_session* s) { return has_result(s) ? s->timestamps : 0; }
uint64_t orlay_result_n_segments(const orlay_session* s) { return has_result(s) ? s->segments.size() : 0; }
uint64_t orlay_result_n_words(const orlay_session* s) { return has_result(s) ? s->words.size() : 0; }
uint64_t orlay_result_n_tokens(const orlay_session* s) { return has_result(s) ? s->tokens.size() : 0; }
uint64_t orlay_result_n_speaker_turns(const orlay_session* s) { return has_result(s) ? s->speaker_turns.size() : 0; }

orlay_status orlay_result_get_segment(const orlay_session* session, int32_t index, orlay_segment* out) {
  return get_entry(session, index, out, kSegmentMin, &orlay_session::segments,
                   [](orlay_segment& r, const SegmentEntry& e) {
                     r.t0_ms = e.t0_ms;
                     r.t1_ms = e.t1_ms;
                     r.first_word = e.first_word;
                     r.n_words = e.n_words;
                     r.first_token = e.first_token;
                     r.n_tokens = e.n_tokens;
                     // Borrowed from the entry, not copied, so it lasts only as long as the
                     // session keeps this entry unchanged. Words and tokens hand out their text
                     // the same way.
                     r.text = e.text.c_str();
                     r.speaker = e.speaker;
                   });
}

orlay_status orlay_result_get_word(const orlay_session* session, int32_t index, orlay_word* out) {
  return get_entry(session, index, out, kWordMin, &orlay_session::words, [](orlay_word& r, const WordEntry& e) {
    r.t0_ms = e.t0_ms;
    r.t1_ms = e.t1_ms;
    r.segment = e.segment;
    r.first_token = e.first_token;
    r.n_tokens = e.n_tokens;
    r.text = e.text.c_str();
  });
}

orlay_status orlay_result_get_token(const orlay_session* session, int32_t index, orlay_token* out) {
  return get_entry(session, index, out, kTokenMin, &orlay_session::tokens, [](orlay_token& r, const TokenEntry& e) {
    r.id = e.id;
    r.p = e.p;
    r.t0_ms = e.t0_ms;
    r.t1_ms = e.t1_ms;
    r.segment = e.segment;
    r.word = e.word;
    r.text = e.text.c_str();
  });
}

orlay_status orlay_result_get_speaker_turn(const orlay_session* session, int32_t index, orlay_speaker_turn* out) {
  return get_entry(session, index, out, kSpeakerTurnMin, &orlay_session::speaker_turns,
                   [](orlay_speaker_turn& r, const SpeakerTurnEntry& e) {
                     r.t0_ms = e.t0_ms;
                     r.t1_ms = e.t1_ms;
                     r.speaker = e.speaker;
                   });
}

// Unlike the entry getters, this rejects a null session, and it does not ask for a result, so the
// timers can be read after a failed run too. They are kept in microseconds: 1500 becomes 1.5 ms.
orlay_status orlay_result_get_timings(const orlay_session* session, orlay_timings* out) {
  if (session == nullptr || out == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  if (record_size(out) < kTimingsMin) return ORLAY_ERR_BAD_STRUCT_SIZE;
  orlay_timings t{};
  // Load time comes from the model, so run_body's timer reset does not touch it.
  t.load_ms = session->model != nullptr ? static_cast<float>(session->model->load_time_us) / 1000.0f : 0.0f;
  t.features_ms = static_cast<float>(session->features_us) / 1000.0f;
  t.encode_ms = static_cast<float>(session->encode_us) / 1000.0f;
  t.decode_ms = static_cast<float>(session->decode_us) / 1000.0f;
  write_record(out, t);
  return ORLAY_OK;
}

}  // extern "C"
