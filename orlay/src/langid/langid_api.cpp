// C entry points of language-identification sessions.
#include <algorithm>
#include <cstring>

#include "core/boundary.h"
#include "core/records.h"
#include "langid/langid_run.h"
#include "model/arch_descriptor.h"
#include "model/model.h"
#include "session/session.h"
#include "threads/parallel_for.h"

using namespace orlay;

extern "C" {

orlay_status orlay_langid_session_init(orlay_model* model, const orlay_langid_session_params* params,
                                       orlay_langid_session** out) {
  const orlay_status status = run_boundary("orlay_langid_session_init", [&]() -> orlay_status {
    if (out == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    if (model == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
    // Needs both the role bit and the table of operations, so a model with the bit set but no
    // table is refused in the same way as one without the role.
    if ((model->roles & ORLAY_ROLE_LANGID) == 0 || model->descriptor == nullptr ||
        model->descriptor->langid_ops == nullptr) {
      return ORLAY_ERR_ROLE_NOT_SERVED;
    }
    // Starts from the defaults, which is what a session gets when params is null.
    orlay_langid_session_params p = default_langid_session_params();
    if (const orlay_status s = read_record(params, kLangidSessionParamsMin, true, p); s != ORLAY_OK) return s;
    if (p.n_threads < 0) return ORLAY_ERR_INVALID_ARGUMENT;
    const LangidOps* ops = model->descriptor->langid_ops;
    if (ops->session_new == nullptr) return ORLAY_ERR_NOT_IMPLEMENTED;
    *out = ops->session_new();
    if (*out == nullptr) return ORLAY_ERR_OUT_OF_MEMORY;
    (*out)->model = model;
    (*out)->n_threads = useful_thread_count(p.n_threads);
    return ORLAY_OK;
  });
  // Reached with a session in *out when the boundary reports a failure after session_new
  // succeeded, for instance because of an exception. The half-made session is freed and *out goes
  // back to null, so the caller gets no session along with an error.
  if (status != ORLAY_OK && out != nullptr && *out != nullptr) {
    orlay_langid_session_free(*out);
    *out = nullptr;
  }
  return status;
}

orlay_status orlay_langid_run(orlay_langid_session* session, const float* samples, int n_samples,
                              const orlay_langid_run_params* params) {
  return run_boundary("orlay_langid_run", [&] { return langid_run_impl(session, samples, n_samples, params); });
}

orlay_status orlay_langid_result(const orlay_langid_session* session, orlay_langid_summary* summary) {
  if (session == nullptr || summary == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  // Checked before anything is written, so a record that is too short is refused rather than
  // partly filled.
  if (record_size(summary) < kLangidSummaryMin) return ORLAY_ERR_BAD_STRUCT_SIZE;
  orlay_langid_summary r{};
  r.n_results = static_cast<int32_t>(session->results.size());
  r.allowed_mass = session->allowed_mass;
  write_record(summary, r);
  return ORLAY_OK;
}

// An index outside the results, or a null session, is not an error: the record comes back zeroed
// with null strings and the status is ORLAY_OK. Callers must take the valid range from n_results
// in the summary, since label 0 is also a real label.
orlay_status orlay_langid_result_get(const orlay_langid_session* session, int32_t index, orlay_langid_label* label) {
  if (label == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  if (record_size(label) < kLangidLabelMin) return ORLAY_ERR_BAD_STRUCT_SIZE;
  orlay_langid_label r;
  // Clears padding as well as fields, so whatever is not set below reads as 0 or null.
  std::memset(static_cast<void*>(&r), 0, sizeof r);
  if (session != nullptr && index >= 0 && static_cast<size_t>(index) < session->results.size()) {
    const orlay_langid_session::Entry& e = session->results[static_cast<size_t>(index)];
    r.label = e.label;
    r.prob = e.prob;
    r.logit = e.logit;
    const orlay_model* model = session->model;
    const LangidOps* ops = model != nullptr && model->descriptor != nullptr ? model->descriptor->langid_ops : nullptr;
    const LabelTable* table = ops != nullptr && ops->labels != nullptr ? ops->labels(model) : nullptr;
    // Label, probability and logit are reported even when the table cannot supply a code or name.
    // The two pointers refer to the table's own strings, so the caller must not free them.
    if (table != nullptr && e.label >= 0 && static_cast<size_t>(e.label) < table->codes.size()) {
      r.code = table->codes[static_cast<size_t>(e.label)].c_str();
      if (static_cast<size_t>(e.label) < table->names.size()) {
        r.name = table->names[static_cast<size_t>(e.label)].c_str();
      }
    }
  }
  write_record(label, r);
  return ORLAY_OK;
}

void orlay_langid_session_free(orlay_langid_session* session) {
  if (session == nullptr) return;
  run_teardown_boundary("orlay_langid_session_free", [session] { delete session; });
}

}  // extern "C"
