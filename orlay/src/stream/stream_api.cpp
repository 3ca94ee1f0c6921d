// C entry points of streaming: begin, feed, partial text, finalize, reset.
#include <cmath>
#include <cstring>
#include <exception>

#include "core/boundary.h"
#include "core/log.h"
#include "core/records.h"
#include "model/arch_descriptor.h"
#include "model/model.h"
#include "model/registry.h"
#include "prompt/prompt_budget.h"
#include "session/run_checks.h"
#include "session/session.h"
#include "stream/stabiliser.h"

namespace orlay {
namespace {

// Runs a stream through its states around three hooks of the model's family. An entry point calls
// its body inside stream_call, and the body checks its arguments before it calls the hook, so a
// refused call leaves the stream as it was, while a hook that fails or throws leaves it failed.
// Feed and finalize follow one path: snapshot the session, call the hook, let the stabiliser split
// the text, then compare with the snapshot to set the revision and flags. Feed and finalize need a
// begun stream, and begin refuses one that is still streaming.
bool all_finite(const float* samples, int n) {
  for (int i = 0; i < n; ++i) {
    if (!std::isfinite(samples[i])) return false;
  }
  return true;
}

// Null both for a null session and for one without a model, so callers test a single pointer.
const ArchDescriptor* family_of(const orlay_session* s) {
  return s != nullptr && s->model != nullptr ? s->model->descriptor : nullptr;
}

// Requires the three hooks that the stream path cannot do without as well as the model's own
// capability flag. The validate and reset hooks are optional and are tested where they are called.
bool can_stream(const orlay_model* model) {
  const ArchDescriptor* d = model != nullptr ? model->descriptor : nullptr;
  return d != nullptr && d->stream_begin != nullptr && d->stream_feed != nullptr && d->stream_finalize != nullptr &&
         model->caps.streaming != 0;
}

// Checks a feed result and zeroes everything after its struct_size.
orlay_status prepare_feed_result(orlay_feed_result* r) {
  // The result record is optional, so null passes.
  if (r == nullptr) return ORLAY_OK;
  if (record_size(r) < kFeedResultMin) return ORLAY_ERR_BAD_STRUCT_SIZE;
  orlay_feed_result zero;
  std::memset(static_cast<void*>(&zero), 0, sizeof zero);
  // Happens before the other argument checks, so a refused feed hands back a cleared record and
  // not the numbers of the call before.
  write_record(r, zero);
  return ORLAY_OK;
}

// Session values from before the family hook. The text is a full copy because the hook may
// overwrite the session's string.
struct Before {
  int32_t revision;
  std::string text;
  uint8_t has_result;
};

Before remember(const orlay_session& s) { return {s.revision, s.text, s.has_result}; }

// Steps shared by feed and finalize once the stabiliser ran: revision and the
// feed result's change flags.
void report_change(orlay_session& s, const Before& before, const StabiliseFlags& flags, orlay_feed_result* r) {
  // Read before r->changed is rewritten below, since this is where the family's own report of a
  // change arrives.
  const bool family_changed = r != nullptr && r->changed != 0;
  const bool changed = s.has_result != before.has_result || s.text != before.text || flags.committed_changed ||
                       flags.tentative_changed || family_changed;
  // Advances the revision by one at most, and only when the family has not moved it itself: a hook
  // that takes it from 0 to 5 leaves 5, not 6.
  if (changed && s.revision == before.revision) ++s.revision;
  if (r == nullptr) return;
  r->changed = (r->changed != 0 || changed || s.revision != before.revision) ? 1 : 0;
  r->revision = s.revision;
  // The two flags sit at bytes 40 and 41, so each is written only when the caller's record reaches
  // past that byte. A 40-byte record gets neither.
  const uint64_t size = record_size(r);
  if (size > 40) r->committed_changed = flags.committed_changed ? 1 : 0;
  if (size > 41) r->tentative_changed = flags.tentative_changed ? 1 : 0;
}

// Copies the stream's strings into the session and points the family's params at them.
orlay_run_params stream_inputs(orlay_session& s, const orlay_run_params& p) {
  // The family may keep these pointers for later feeds, whereas the caller's buffers need to last
  // only until begin returns.
  orlay_run_params out = p;
  s.stream_language = p.language != nullptr ? p.language : "";
  s.stream_target_language = p.target_language != nullptr ? p.target_language : "";
  s.stream_prompt = p.prompt != nullptr ? p.prompt : "";
  s.stream_vocabulary = collect_vocabulary_terms(p.vocabulary, p.n_vocabulary);
  s.stream_vocabulary_ptrs.clear();
  // Pointers are taken once the list is complete, because growing it could move the strings and
  // leave earlier pointers dangling.
  for (const std::string& term : s.stream_vocabulary) s.stream_vocabulary_ptrs.push_back(term.c_str());
  // Null stays null, so the family can tell an unset value from an empty one.
  out.language = p.language != nullptr ? s.stream_language.c_str() : nullptr;
  out.target_language = p.target_language != nullptr ? s.stream_target_language.c_str() : nullptr;
  out.prompt = p.prompt != nullptr ? s.stream_prompt.c_str() : nullptr;
  out.vocabulary = s.stream_vocabulary_ptrs.empty() ? nullptr : s.stream_vocabulary_ptrs.data();
  // Counts the collected terms, not the caller's: "alpha", "" and "beta" arrive as 2.
  out.n_vocabulary = static_cast<int32_t>(s.stream_vocabulary_ptrs.size());
  out.ext = nullptr;
  // begin_body lets only a null or empty prefix through, and both reach the family as null.
  out.prefix = nullptr;
  return out;
}

// All checks come before reset_result, so a refused begin keeps the earlier result and state.
orlay_status begin_body(orlay_session* s, const orlay_run_params* run_params, const orlay_stream_params* stream_params,
                        bool& hook_called) {
  if (s == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  orlay_run_params p = default_run_params();
  if (const orlay_status st = read_record(run_params, kRunParamsMin, true, p); st != ORLAY_OK) return st;
  orlay_stream_params sp = default_stream_params();
  if (const orlay_status st = read_record(stream_params, kStreamParamsMin, true, sp); st != ORLAY_OK) return st;
  // A field counts only if the record holds it whole: commit_policy ends at byte 20 and history at
  // byte 24. A 16-byte record with 3 and 99 in those places therefore runs with 0 and 0.
  if (sp.struct_size < 20) sp.commit_policy = 0;
  if (sp.struct_size < 24) sp.history = 0;
  if (sp.commit_policy < 0 || sp.commit_policy > 2) return ORLAY_ERR_INVALID_ARGUMENT;
  if (sp.history < 0 || sp.history > 32) return ORLAY_ERR_INVALID_ARGUMENT;
  // Idle, finalized and failed streams may all begin again; a running one must first be finalized
  // or reset.
  if (s->stream_state == ORLAY_STREAM_STREAMING) return ORLAY_ERR_INVALID_ARGUMENT;
  if (s->model == nullptr || !can_stream(s->model)) return ORLAY_ERR_NOT_IMPLEMENTED;
  const ArchDescriptor* family = s->model->descriptor;
  if (const orlay_status st = check_run_params(s, p); st != ORLAY_OK) return st;
  if (p.task != ORLAY_TASK_TRANSCRIBE) return ORLAY_ERR_UNSUPPORTED_TASK;
  if (p.prefix != nullptr && p.prefix[0] != '\0') {
    engine_log(ORLAY_LOG_ERROR, "orlay_stream_begin: a transcript prefix is not accepted for streaming");
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  if (sp.ext != nullptr) {
    // The size is checked first because the tag is read from byte 8 of the caller's record.
    if (record_size(sp.ext) < kExtHeaderSize) return ORLAY_ERR_BAD_STRUCT_SIZE;
    uint32_t tag = 0;
    std::memcpy(&tag, static_cast<const unsigned char*>(sp.ext) + 8, sizeof tag);
    if (!ext_supported(s->model, kExtKindStream, tag)) return ORLAY_ERR_INVALID_ARGUMENT;
  }
  warn_unsupported_controls(s->model, p);
  if (const orlay_status st = filter_run_inputs(s->model, p); st != ORLAY_OK) return st;
  // hook_called is still false here, so a refusal or a throw does not mark the stream failed.
  if (family->stream_validate != nullptr) {
    if (const orlay_status st = family->stream_validate(s, p, sp); st != ORLAY_OK) return st;
  }
  s->reset_result();
  s->features_us = s->encode_us = s->decode_us = 0;
  s->aborted = s->truncated = s->repeated = 0;
  s->stream_state = ORLAY_STREAM_STREAMING;
  s->commit_policy = sp.commit_policy;
  s->history = sp.history;
  const orlay_run_params family_params = stream_inputs(*s, p);
  // Set before the call and not after it, so that a throwing hook is noticed as well.
  hook_called = true;
  const orlay_status st = family->stream_begin(s, family_params, sp);
  if (st != ORLAY_OK) s->stream_state = ORLAY_STREAM_FAILED;
  return st;
}

orlay_status feed_body(orlay_session* s, const float* samples, int n, orlay_feed_result* r, bool& hook_called) {
  if (const orlay_status st = prepare_feed_result(r); st != ORLAY_OK) return st;
  if (s == nullptr || samples == nullptr || n <= 0 || s->stream_state != ORLAY_STREAM_STREAMING) {
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  // One NaN or infinity refuses the whole buffer before the family sees a sample, and the stream
  // can go on with the next feed.
  if (!all_finite(samples, n)) return ORLAY_ERR_INVALID_ARGUMENT;
  const ArchDescriptor* family = family_of(s);
  if (family == nullptr || family->stream_feed == nullptr) return ORLAY_ERR_NOT_IMPLEMENTED;
  const Before before = remember(*s);
  hook_called = true;
  if (const orlay_status st = family->stream_feed(s, samples, n, r); st != ORLAY_OK) {
    s->stream_state = ORLAY_STREAM_FAILED;
    return st;
  }
  const StabiliseFlags flags = stabilise_partial(*s, false);
  // Under policy 1 nothing counts as settled before finalize, so the stable counts, and decoded_ms
  // below, are reported as 0.
  if (s->commit_policy == 1) s->stable_segments = s->stable_words = s->stable_tokens = 0;
  report_change(*s, before, flags, r);
  if (r != nullptr && s->commit_policy == 1) r->decoded_ms = 0;
  return ORLAY_OK;
}

orlay_status finalize_body(orlay_session* s, orlay_feed_result* r, bool& hook_called) {
  if (const orlay_status st = prepare_feed_result(r); st != ORLAY_OK) return st;
  if (s == nullptr || s->stream_state != ORLAY_STREAM_STREAMING) return ORLAY_ERR_INVALID_ARGUMENT;
  const ArchDescriptor* family = family_of(s);
  if (family == nullptr || family->stream_finalize == nullptr) return ORLAY_ERR_NOT_IMPLEMENTED;
  const Before before = remember(*s);
  hook_called = true;
  const orlay_status st = family->stream_finalize(s, r);
  // Set before the status is tested, so a finalize that returns a failing status also reports
  // final.
  if (r != nullptr) r->final = 1;
  if (st != ORLAY_OK) {
    s->stream_state = ORLAY_STREAM_FAILED;
    return st;
  }
  const StabiliseFlags flags = stabilise_partial(*s, true);
  report_change(*s, before, flags, r);
  s->stream_state = ORLAY_STREAM_FINALIZED;
  return ORLAY_OK;
}

// Runs a stream body in its boundary. A family hook that throws leaves the
// stream failed, as a failing status does.
template <typename Body>
orlay_status stream_call(const char* name, orlay_session* s, Body&& body) {
  // Lives outside the boundary's lambda, so its value survives an exception that unwinds the body.
  bool hook_called = false;
  const orlay_status st = run_boundary(name, [&] { return body(hook_called); });
  if (st != ORLAY_OK && hook_called && s != nullptr) s->stream_state = ORLAY_STREAM_FAILED;
  return st;
}

}  // namespace
}  // namespace orlay

using namespace orlay;

extern "C" {

orlay_status orlay_stream_begin(orlay_session* session, const orlay_run_params* run_params,
                                const orlay_stream_params* stream_params) {
  return stream_call("orlay_stream_begin", session,
                     [&](bool& hook_called) { return begin_body(session, run_params, stream_params, hook_called); });
}

orlay_status orlay_stream_feed(orlay_session* session, const float* samples, int n_samples,
                               orlay_feed_result* result) {
  return stream_call("orlay_stream_feed", session,
                     [&](bool& hook_called) { return feed_body(session, samples, n_samples, result, hook_called); });
}

orlay_status orlay_stream_finalize(orlay_session* session, orlay_feed_result* result) {
  return stream_call("orlay_stream_finalize", session,
                     [&](bool& hook_called) { return finalize_body(session, result, hook_called); });
}

// Works in every stream state and accepts a null session, which yields empty strings. The pointers
// lead into the session's own strings, so they hold only until those next change.
orlay_status orlay_stream_get_partial(orlay_session* session, orlay_stream_partial* partial) {
  if (partial == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  if (record_size(partial) < kStreamPartialMin) return ORLAY_ERR_BAD_STRUCT_SIZE;
  orlay_stream_partial r;
  std::memset(static_cast<void*>(&r), 0, sizeof r);
  r.text = r.committed = r.tentative = "";
  if (session != nullptr && session->has_result != 0) {
    r.text = session->text.c_str();
    r.text_len = session->text.size();
    r.committed = session->committed.c_str();
    r.committed_len = session->committed.size();
    r.tentative = session->tentative.c_str();
    r.tentative_len = session->tentative.size();
    // Capped because a revision can make the text shorter than what was committed: 11 committed
    // bytes with the text "help me" give 7.
    r.committed_prefix = std::min<uint64_t>(session->committed_len, session->text.size());
  }
  write_record(partial, r);
  return ORLAY_OK;
}

int orlay_stream_state(const orlay_session* session) { return session != nullptr ? session->stream_state : 0; }

void orlay_stream_reset(orlay_session* session) {
  if (session == nullptr) return;
  run_teardown_boundary("orlay_stream_reset", [session] {
    // Keeps the hook's exception until the session is cleared, then passes it on to the teardown
    // boundary. Without this a throwing hook would skip the cleanup.
    std::exception_ptr held;
    const ArchDescriptor* family = family_of(session);
    if (family != nullptr && family->stream_reset != nullptr) {
      try {
        family->stream_reset(session);
      } catch (...) {
        held = std::current_exception();
      }
    }
    session->reset_result();
    session->stream_state = ORLAY_STREAM_IDLE;
    session->aborted = 0;
    if (held) std::rethrow_exception(held);
  });
}

}  // extern "C"
