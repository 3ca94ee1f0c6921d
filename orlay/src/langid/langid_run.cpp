/*
 * Carries out one identification and stores its outcome in the session. Input checks and the
 * translation of allowed codes into a mask with one byte per label come first; the family then
 * produces logits, which are turned into sorted entries and the probability share of the allowed
 * labels. The session is changed only from the point where its old results are cleared. From
 * there, success, error status and exception all drop the session's compute state.
 */
#include "langid/langid_run.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "backend/teardown.h"
#include "core/boundary.h"
#include "core/log.h"
#include "core/records.h"
#include "langid/label_table.h"
#include "model/arch_descriptor.h"
#include "model/model.h"
#include "session/session.h"

namespace orlay {
namespace {

const LangidOps* ops_of(const orlay_langid_session* s) {
  const orlay_model* m = s != nullptr ? s->model : nullptr;
  return m != nullptr && m->descriptor != nullptr ? m->descriptor->langid_ops : nullptr;
}

// Writes to the session's results only at the very end, after the logits have passed both checks.
// The mask must have one byte per label in the table.
orlay_status run_family(orlay_langid_session* s, const LangidOps& ops, const LabelTable& labels, const float* samples,
                        int32_t used, const std::vector<uint8_t>& allowed, bool all_allowed) {
  std::vector<float> logits;
  if (const orlay_status st = ops.run(s, samples, used, logits); st != ORLAY_OK) return st;
  const size_t n_labels = labels.codes.size();
  if (logits.size() != n_labels) {
    engine_log(ORLAY_LOG_ERROR, "orlay_langid_run: %zu logits for %zu labels", logits.size(), n_labels);
    return ORLAY_ERR_BACKEND;
  }
  // A NaN would spread through both softmaxes and break the strict ordering that the sort's
  // comparison must provide.
  for (float v : logits) {
    if (!std::isfinite(v)) {
      engine_log(ORLAY_LOG_ERROR, "orlay_langid_run: non-finite logit");
      return ORLAY_ERR_BACKEND;
    }
  }
  std::vector<float> p_all, p_allowed;
  // Two distributions are needed: one over every label for the allowed mass, one over the allowed
  // labels for the reported probabilities. With logits 1, 2, 0.5, 2 and labels 0 and 2 allowed,
  // the entries get about 0.622 and 0.378, while the mass is about 0.228.
  softmax_masked(logits, nullptr, p_all);
  softmax_masked(logits, allowed.data(), p_allowed);
  std::vector<orlay_langid_session::Entry> results;
  double mass = 0.0;
  for (size_t i = 0; i < n_labels; ++i) {
    if (allowed[i] == 0) continue;
    results.push_back({static_cast<int32_t>(i), p_allowed[i], logits[i]});
    mass += p_all[i];
  }
  // Entries were added in label order, so a stable sort leaves equal probabilities in that order.
  std::stable_sort(results.begin(), results.end(),
                   [](const auto& a, const auto& b) { return a.prob > b.prob; });
  s->results = std::move(results);
  // Adding rounded floats may miss 1 by a little, so the full set is given exactly 1.
  s->allowed_mass = all_allowed ? 1.0f : static_cast<float>(mass);
  return ORLAY_OK;
}

}  // namespace

orlay_status langid_run_impl(orlay_langid_session* s, const float* samples, int32_t n,
                             const orlay_langid_run_params* params) {
  if (s == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  // Refusals before the family is called keep the previous results.
  if (samples == nullptr || n < 1) return ORLAY_ERR_INVALID_ARGUMENT;
  // Scans the whole input, including samples beyond the cap that the family would not see.
  for (int32_t i = 0; i < n; ++i) {
    if (!std::isfinite(samples[i])) return ORLAY_ERR_INVALID_ARGUMENT;
  }
  orlay_langid_run_params p = default_langid_run_params();
  if (const orlay_status st = read_record(params, kLangidRunParamsMin, true, p); st != ORLAY_OK) return st;
  const LangidOps* ops = ops_of(s);
  const LabelTable* labels = ops != nullptr && ops->labels != nullptr ? ops->labels(s->model) : nullptr;
  if (ops == nullptr || ops->run == nullptr || labels == nullptr) return ORLAY_ERR_NOT_IMPLEMENTED;
  const size_t n_labels = labels->codes.size();
  std::vector<uint8_t> allowed(n_labels, p.allowed == nullptr ? 1 : 0);
  if (p.allowed == nullptr) {
    if (p.n_allowed != 0) return ORLAY_ERR_INVALID_ARGUMENT;
  } else {
    if (p.n_allowed < 1) return ORLAY_ERR_INVALID_ARGUMENT;
    // A separate first pass, so a null entry anywhere gives an invalid argument before an unknown
    // code ahead of it can be logged.
    for (int32_t i = 0; i < p.n_allowed; ++i) {
      if (p.allowed[i] == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
    }
    for (int32_t i = 0; i < p.n_allowed; ++i) {
      const int32_t label = labels->find(p.allowed[i]);
      if (label < 0 || static_cast<size_t>(label) >= n_labels) {
        engine_log(ORLAY_LOG_WARN, "orlay_langid_run: unknown language '%s'", p.allowed[i]);
        return ORLAY_ERR_UNSUPPORTED_LANGUAGE;
      }
      // Setting a byte makes repeats harmless: a code named twice, or a code and its alias, still
      // selects one label.
      allowed[static_cast<size_t>(label)] = 1;
    }
  }
  // Taken from the mask and not from a null list, so a list naming every label also counts as all.
  const bool all_allowed = std::all_of(allowed.begin(), allowed.end(), [](uint8_t a) { return a != 0; });
  const int32_t used = std::min(n, kLangidMaxSamples);
  if (used < kLangidMinSamples) return ORLAY_ERR_AUDIO_TOO_SHORT;
  s->results.clear();
  s->allowed_mass = 0.0f;
  s->features_us = s->encode_us = s->decode_us = 0;
  s->aborted = 0;
  orlay_status st = ORLAY_ERR_BACKEND;
  // The exception is passed on for the caller's boundary to turn into a status, but only after the
  // session has been emptied.
  try {
    st = run_family(s, *ops, *labels, samples, used, allowed, all_allowed);
  } catch (...) {
    session_drop_compute(s);
    s->results.clear();
    s->allowed_mass = 0.0f;
    throw;
  }
  session_drop_compute(s);
  if (st != ORLAY_OK) {
    s->results.clear();
    s->allowed_mass = 0.0f;
  }
  return st;
}

}  // namespace orlay
