// C entry points of sessions, runs, results, streams and language
// identification. Runs, streams and language-identification runs answer
// ORLAY_ERR_NOT_IMPLEMENTED after their argument checks until the engine's
// run path is in place.
#include <cmath>
#include <cstring>

#include "core/boundary.h"
#include "core/records.h"
#include "model/arch_descriptor.h"
#include "model/model.h"
#include "session/session.h"

namespace orlay {
namespace {

bool has_result(const orlay_session* s) { return s != nullptr && s->has_result != 0; }

bool all_finite(const float* samples, int n) {
  for (int i = 0; i < n; ++i) {
    if (!std::isfinite(samples[i])) return false;
  }
  return true;
}

template <typename Record, typename Entry, typename Fill>
orlay_status get_entry(const orlay_session* session, int32_t index, Record* out, size_t minimum,
                       const std::vector<Entry> orlay_session::*list, Fill fill) {
  if (out == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  if (record_size(out) < minimum) return ORLAY_ERR_BAD_STRUCT_SIZE;
  Record r;
  std::memset(static_cast<void*>(&r), 0, sizeof r);
  if (has_result(session) && index >= 0 && static_cast<size_t>(index) < (session->*list).size()) {
    fill(r, (session->*list)[static_cast<size_t>(index)]);
  }
  write_record(out, r);
  return ORLAY_OK;
}

}  // namespace
}  // namespace orlay

using namespace orlay;

extern "C" {

orlay_status orlay_session_init(orlay_model* model, const orlay_session_params* params, orlay_session** out) {
  const orlay_status status = run_boundary("orlay_session_init", [&]() -> orlay_status {
    if (out == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    if (model == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
    if ((model->roles & ORLAY_ROLE_ASR) == 0) return ORLAY_ERR_ROLE_NOT_SERVED;
    orlay_session_params p = default_session_params();
    if (const orlay_status s = read_record(params, kSessionParamsMin, true, p); s != ORLAY_OK) return s;
    if (p.n_threads < 0 || p.kv_type < 0 || p.kv_type > 2) return ORLAY_ERR_INVALID_ARGUMENT;
    if (p.struct_size >= 20 && p.n_ctx < 0) return ORLAY_ERR_INVALID_ARGUMENT;
    if (p.struct_size < 20) p.n_ctx = 0;
    if (model->descriptor == nullptr || model->descriptor->init_context == nullptr) return ORLAY_ERR_NOT_IMPLEMENTED;
    const orlay_status s = model->descriptor->init_context(model, p, out);
    if (s == ORLAY_OK && *out == nullptr) {
      // A family that reports success must hand out its session.
      engine_log(ORLAY_LOG_ERROR, "orlay_session_init: arch '%s' returned no session",
                 model->descriptor->name != nullptr ? model->descriptor->name : "(unknown)");
      return ORLAY_ERR_NOT_IMPLEMENTED;
    }
    return s;
  });
  if (status != ORLAY_OK && out != nullptr && *out != nullptr) {
    orlay_session_free(*out);
    *out = nullptr;
  }
  return status;
}

void orlay_set_abort_callback(void* session, orlay_abort_callback callback, void* user_data) {
  if (session == nullptr) return;
  // Both handle kinds derive from SessionCore alone, at offset 0.
  auto* core = static_cast<SessionCore*>(session);
  core->abort_callback = callback;
  core->abort_user_data = user_data;
}

void orlay_session_free(orlay_session* session) {
  if (session == nullptr) return;
  run_teardown_boundary("orlay_session_free", [session] { delete session; });
}

orlay_status orlay_run(orlay_session* session, const float* samples, int n_samples, const orlay_run_params* params) {
  if (samples != nullptr && n_samples > 0 && !all_finite(samples, n_samples)) return ORLAY_ERR_INVALID_ARGUMENT;
  return run_boundary("orlay_run", [&]() -> orlay_status {
    if (session == nullptr || samples == nullptr || n_samples <= 0) return ORLAY_ERR_INVALID_ARGUMENT;
    orlay_run_params p = default_run_params();
    if (const orlay_status s = read_record(params, kRunParamsMin, true, p); s != ORLAY_OK) return s;
    if (session->stream_state == ORLAY_STREAM_STREAMING) return ORLAY_ERR_INVALID_ARGUMENT;
    return ORLAY_ERR_NOT_IMPLEMENTED;
  });
}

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

orlay_status orlay_result_get_timings(const orlay_session* session, orlay_timings* out) {
  if (session == nullptr || out == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  if (record_size(out) < kTimingsMin) return ORLAY_ERR_BAD_STRUCT_SIZE;
  orlay_timings t{};
  t.load_ms = session->model != nullptr ? static_cast<float>(session->model->load_time_us) / 1000.0f : 0.0f;
  t.features_ms = static_cast<float>(session->features_us) / 1000.0f;
  t.encode_ms = static_cast<float>(session->encode_us) / 1000.0f;
  t.decode_ms = static_cast<float>(session->decode_us) / 1000.0f;
  write_record(out, t);
  return ORLAY_OK;
}

orlay_status orlay_stream_begin(orlay_session* session, const orlay_run_params* run_params,
                                const orlay_stream_params* stream_params) {
  return run_boundary("orlay_stream_begin", [&]() -> orlay_status {
    if (session == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
    orlay_run_params rp = default_run_params();
    if (const orlay_status s = read_record(run_params, kRunParamsMin, true, rp); s != ORLAY_OK) return s;
    orlay_stream_params sp = default_stream_params();
    if (const orlay_status s = read_record(stream_params, kStreamParamsMin, true, sp); s != ORLAY_OK) return s;
    return ORLAY_ERR_NOT_IMPLEMENTED;
  });
}

orlay_status orlay_stream_feed(orlay_session* session, const float* samples, int n_samples,
                               orlay_feed_result* result) {
  return run_boundary("orlay_stream_feed", [&]() -> orlay_status {
    if (session == nullptr || samples == nullptr || n_samples <= 0) return ORLAY_ERR_INVALID_ARGUMENT;
    if (result != nullptr && record_size(result) < kFeedResultMin) return ORLAY_ERR_BAD_STRUCT_SIZE;
    return ORLAY_ERR_NOT_IMPLEMENTED;
  });
}

orlay_status orlay_stream_get_partial(orlay_session* session, orlay_stream_partial* partial) {
  (void)session;
  if (partial == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  if (record_size(partial) < kStreamPartialMin) return ORLAY_ERR_BAD_STRUCT_SIZE;
  return ORLAY_ERR_NOT_IMPLEMENTED;
}

int orlay_stream_state(const orlay_session* session) { return session != nullptr ? session->stream_state : 0; }

orlay_status orlay_stream_finalize(orlay_session* session, orlay_feed_result* result) {
  return run_boundary("orlay_stream_finalize", [&]() -> orlay_status {
    if (session == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
    if (result != nullptr && record_size(result) < kFeedResultMin) return ORLAY_ERR_BAD_STRUCT_SIZE;
    return ORLAY_ERR_NOT_IMPLEMENTED;
  });
}

void orlay_stream_reset(orlay_session* session) {
  if (session == nullptr) return;
  run_teardown_boundary("orlay_stream_reset", [session] { session->stream_state = ORLAY_STREAM_IDLE; });
}

orlay_status orlay_langid_session_init(orlay_model* model, const orlay_langid_session_params* params,
                                       orlay_langid_session** out) {
  const orlay_status status = run_boundary("orlay_langid_session_init", [&]() -> orlay_status {
    if (out == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    if (model == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
    if ((model->roles & ORLAY_ROLE_LANGID) == 0 || model->descriptor == nullptr ||
        model->descriptor->langid_ops == nullptr) {
      return ORLAY_ERR_ROLE_NOT_SERVED;
    }
    orlay_langid_session_params p = default_langid_session_params();
    if (const orlay_status s = read_record(params, kLangidSessionParamsMin, true, p); s != ORLAY_OK) return s;
    if (p.n_threads < 0) return ORLAY_ERR_INVALID_ARGUMENT;
    const LangidOps* ops = model->descriptor->langid_ops;
    if (ops->session_new == nullptr) return ORLAY_ERR_NOT_IMPLEMENTED;
    *out = ops->session_new();
    if (*out == nullptr) return ORLAY_ERR_OUT_OF_MEMORY;
    (*out)->model = model;
    (*out)->n_threads = p.n_threads;
    return ORLAY_OK;
  });
  if (status != ORLAY_OK && out != nullptr && *out != nullptr) {
    orlay_langid_session_free(*out);
    *out = nullptr;
  }
  return status;
}

orlay_status orlay_langid_run(orlay_langid_session* session, const float* samples, int n_samples,
                              const orlay_langid_run_params* params) {
  return run_boundary("orlay_langid_run", [&]() -> orlay_status {
    if (session == nullptr || samples == nullptr || n_samples < 1) return ORLAY_ERR_INVALID_ARGUMENT;
    if (!all_finite(samples, n_samples)) return ORLAY_ERR_INVALID_ARGUMENT;
    orlay_langid_run_params p = default_langid_run_params();
    if (const orlay_status s = read_record(params, kLangidRunParamsMin, true, p); s != ORLAY_OK) return s;
    return ORLAY_ERR_NOT_IMPLEMENTED;
  });
}

orlay_status orlay_langid_result(const orlay_langid_session* session, orlay_langid_summary* summary) {
  if (session == nullptr || summary == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  if (record_size(summary) < kLangidSummaryMin) return ORLAY_ERR_BAD_STRUCT_SIZE;
  orlay_langid_summary r{};
  r.n_results = static_cast<int32_t>(session->results.size());
  r.allowed_mass = session->allowed_mass;
  write_record(summary, r);
  return ORLAY_OK;
}

orlay_status orlay_langid_result_get(const orlay_langid_session* session, int32_t index, orlay_langid_label* label) {
  if (session == nullptr || label == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  if (record_size(label) < kLangidLabelMin) return ORLAY_ERR_BAD_STRUCT_SIZE;
  if (index < 0 || static_cast<size_t>(index) >= session->results.size()) return ORLAY_ERR_INVALID_ARGUMENT;
  const orlay_langid_session::Entry& e = session->results[static_cast<size_t>(index)];
  orlay_langid_label r{};
  r.label = e.label;
  r.prob = e.prob;
  r.logit = e.logit;
  const orlay_model* model = session->model;
  const LangidOps* ops = model != nullptr && model->descriptor != nullptr ? model->descriptor->langid_ops : nullptr;
  const LabelTable* table = ops != nullptr && ops->labels != nullptr ? ops->labels(model) : nullptr;
  if (table != nullptr && e.label >= 0 && static_cast<size_t>(e.label) < table->codes.size()) {
    r.code = table->codes[static_cast<size_t>(e.label)].c_str();
    if (static_cast<size_t>(e.label) < table->names.size()) r.name = table->names[static_cast<size_t>(e.label)].c_str();
  }
  write_record(label, r);
  return ORLAY_OK;
}

void orlay_langid_session_free(orlay_langid_session* session) {
  if (session == nullptr) return;
  run_teardown_boundary("orlay_langid_session_free", [session] { delete session; });
}

}  // extern "C"
